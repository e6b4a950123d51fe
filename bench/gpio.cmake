tavik_bench(NAME gpio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpio_bench.cpp DEPS tavik_gpio tavik_gpio_fake SMOKE_ARGS --samples=100)

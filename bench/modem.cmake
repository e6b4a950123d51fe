tavik_bench(NAME modem_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/modem_bench.cpp DEPS tavik_modem util tavik_test_support)

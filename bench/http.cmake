tavik_bench(NAME http_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp DEPS tavik_http)

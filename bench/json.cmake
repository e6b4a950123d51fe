tavik_bench(NAME json_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp DEPS tavik_json)

tavik_bench(NAME dali_link_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dali_link_bench.cpp DEPS tavik_dali tavik_test_support)

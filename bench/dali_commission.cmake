tavik_bench(NAME dali_commission_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dali_commission_bench.cpp DEPS tavik_dali tavik_test_support
    SMOKE_ARGS --benchmark_filter=waits:0)

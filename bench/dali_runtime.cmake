tavik_bench(NAME dali_runtime_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dali_runtime_bench.cpp DEPS tavik_dali tavik_test_support
    SMOKE_ARGS --benchmark_filter=poll_16_gear/2/)

tavik_bench(NAME datafile_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/datafile_bench.cpp DEPS tavik_datafile tavik_persist tavik_loggers)

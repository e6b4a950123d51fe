tavik_bench(NAME wmbus_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/wmbus_bench.cpp DEPS tavik_wmbus_codec)

tavik_fuzz(NAME fuzz_wmbus_telegram SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_wmbus_telegram.cpp DEPS tavik_wmbus_codec)

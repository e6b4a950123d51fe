tavik_fuzz(NAME fuzz_mbus_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mbus_records.cpp DEPS tavik_mbus_records)

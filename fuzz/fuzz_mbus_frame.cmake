tavik_fuzz(NAME fuzz_mbus_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mbus_frame.cpp DEPS tavik_mbus_frame)

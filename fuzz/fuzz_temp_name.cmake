tavik_fuzz(NAME fuzz_temp_name SOURCES fuzz_temp_name.cpp DEPS tavik_common)

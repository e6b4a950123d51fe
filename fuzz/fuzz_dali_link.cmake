tavik_fuzz(NAME fuzz_dali_link SOURCES fuzz_dali_link.cpp DEPS tavik_dali)

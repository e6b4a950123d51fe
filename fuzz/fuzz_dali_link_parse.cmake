tavik_fuzz(NAME fuzz_dali_link_parse SOURCES fuzz_dali_link_parse.cpp DEPS tavik_dali)

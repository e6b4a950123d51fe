tavik_fuzz(NAME fuzz_conf_file SOURCES fuzz_conf_file.cpp DEPS tavik_conf)

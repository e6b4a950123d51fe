tavik_fuzz(NAME fuzz_rc1180_config SOURCES fuzz_rc1180_config.cpp DEPS tavik_wmbus)

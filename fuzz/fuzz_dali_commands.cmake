tavik_fuzz(NAME fuzz_dali_commands SOURCES fuzz_dali_commands.cpp DEPS tavik_dali)

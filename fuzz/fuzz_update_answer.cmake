tavik_fuzz(NAME fuzz_update_answer SOURCES fuzz_update_answer.cpp DEPS tavik_update)

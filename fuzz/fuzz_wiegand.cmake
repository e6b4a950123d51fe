tavik_fuzz(NAME fuzz_wiegand SOURCES fuzz_wiegand.cpp DEPS tavik_wiegand)

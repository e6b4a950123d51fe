tavik_fuzz(NAME fuzz_multipart SOURCES fuzz_multipart.cpp DEPS tavik_update)

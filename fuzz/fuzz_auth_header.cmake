tavik_fuzz(NAME fuzz_auth_header SOURCES fuzz_auth_header.cpp DEPS tavik_auth)

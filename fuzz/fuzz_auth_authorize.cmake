tavik_fuzz(NAME fuzz_auth_authorize SOURCES fuzz_auth_authorize.cpp DEPS tavik_auth)

tavik_fuzz(NAME fuzz_users_put SOURCES fuzz_users_put.cpp DEPS tavik_auth)

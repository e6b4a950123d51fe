tavik_fuzz(NAME fuzz_auth_login SOURCES fuzz_auth_login.cpp DEPS tavik_auth)

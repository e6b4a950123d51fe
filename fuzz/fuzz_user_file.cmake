tavik_fuzz(NAME fuzz_user_file SOURCES fuzz_user_file.cpp DEPS tavik_user)

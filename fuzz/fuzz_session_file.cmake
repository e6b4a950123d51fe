tavik_fuzz(NAME fuzz_session_file SOURCES fuzz_session_file.cpp DEPS tavik_auth)

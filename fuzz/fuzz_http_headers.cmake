tavik_fuzz(NAME fuzz_http_headers SOURCES fuzz_http_headers.cpp DEPS tavik_http tavik_auth)

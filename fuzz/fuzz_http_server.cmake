tavik_fuzz(NAME fuzz_http_server SOURCES fuzz_http_server.cpp DEPS tavik_http tavik_update)

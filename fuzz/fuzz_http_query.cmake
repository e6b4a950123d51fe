tavik_fuzz(NAME fuzz_http_query SOURCES fuzz_http_query.cpp DEPS tavik_http tavik_model_api)

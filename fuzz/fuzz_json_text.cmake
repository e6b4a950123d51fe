tavik_fuzz(NAME fuzz_json_text SOURCES fuzz_json_text.cpp DEPS tavik_json)

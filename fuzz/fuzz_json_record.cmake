tavik_fuzz(NAME fuzz_json_record SOURCES fuzz_json_record.cpp DEPS tavik_json)

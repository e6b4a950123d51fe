tavik_fuzz(NAME fuzz_json_pointer SOURCES fuzz_json_pointer.cpp DEPS statra)

tavik_fuzz(NAME fuzz_pindset_json SOURCES fuzz_pindset_json.cpp DEPS pindset_lib)

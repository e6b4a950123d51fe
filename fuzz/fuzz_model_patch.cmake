tavik_fuzz(NAME fuzz_model_patch SOURCES fuzz_model_patch.cpp DEPS tavik_model_api tavik_loggers)

tavik_fuzz(NAME fuzz_persist_load SOURCES fuzz_persist_load.cpp DEPS tavik_persist tavik_loggers statra)

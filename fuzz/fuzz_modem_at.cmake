tavik_fuzz(NAME fuzz_modem_at SOURCES fuzz_modem_at.cpp DEPS tavik_modem)

tavik_fuzz(NAME fuzz_modem_session SOURCES fuzz_modem_session.cpp DEPS tavik_modem)

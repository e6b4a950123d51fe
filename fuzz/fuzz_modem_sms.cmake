tavik_fuzz(NAME fuzz_modem_sms SOURCES fuzz_modem_sms.cpp DEPS tavik_modem)

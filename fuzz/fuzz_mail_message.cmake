tavik_fuzz(NAME fuzz_mail_message SOURCES fuzz_mail_message.cpp DEPS tavik_mail)

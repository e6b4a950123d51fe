tavik_fuzz(NAME fuzz_audit_read SOURCES fuzz_audit_read.cpp DEPS tavik_audit_log)

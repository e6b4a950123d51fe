tavik_fuzz(NAME fuzz_nrv868 SOURCES fuzz_nrv868.cpp DEPS tavik_nrv868_packet)

tavik_fuzz(NAME fuzz_net_status SOURCES fuzz_net_status.cpp DEPS tavik_net)

tavik_fuzz(NAME fuzz_mbus_transport SOURCES fuzz_mbus_transport.cpp DEPS tavik_mbus)

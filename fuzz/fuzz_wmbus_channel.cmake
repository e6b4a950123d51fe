tavik_fuzz(NAME fuzz_wmbus_channel SOURCES fuzz_wmbus_channel.cpp DEPS tavik_wmbus)

tavik_fuzz(NAME fuzz_modbus_tcp SOURCES fuzz_modbus_tcp.cpp DEPS tavik_modbus_net)

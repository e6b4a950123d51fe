tavik_fuzz(NAME fuzz_modbus_rtu SOURCES fuzz_modbus_rtu.cpp DEPS tavik_modbus_core)

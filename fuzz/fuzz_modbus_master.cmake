tavik_fuzz(NAME fuzz_modbus_master SOURCES fuzz_modbus_master.cpp DEPS tavik_modbus)

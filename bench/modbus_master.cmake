tavik_bench(NAME modbus_master_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_master_bench.cpp DEPS tavik_modbus util)

tavik_bench(NAME modbus_core_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_core_bench.cpp DEPS tavik_modbus_core)

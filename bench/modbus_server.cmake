# Modbus TCP server and gateway throughput, beside a minimal libmodbus mapping
# server in the same run. Needs libmodbus-dev (scripts/setup); skipped without it.
pkg_check_modules(LIBMODBUS IMPORTED_TARGET libmodbus)
if(LIBMODBUS_FOUND)
  tavik_bench(NAME modbus_server_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_server_bench.cpp
    DEPS tavik_modbus_tcp_server PkgConfig::LIBMODBUS SMOKE_ARGS 1)
  tavik_bench(NAME modbus_gateway_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_gateway_bench.cpp
    DEPS tavik_modbus_gateway PkgConfig::LIBMODBUS util SMOKE_ARGS 1)
endif()

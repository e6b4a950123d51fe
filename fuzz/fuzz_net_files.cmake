tavik_fuzz(NAME fuzz_net_files SOURCES fuzz_net_files.cpp ${CMAKE_SOURCE_DIR}/src/main/admin_files.cpp
  DEPS tavik_routing tavik_netd tavik_wireguard tavik_common tavik_json)

tavik_fuzz(NAME fuzz_net_files SOURCES fuzz_net_files.cpp ${CMAKE_SOURCE_DIR}/src/main/admin_files.cpp
  DEPS tavik_routing tavik_netd tavik_wireguard tavik_common tavik_json)
if(TARGET fuzz_net_files)
  tavik_folder_include(_main_include DIR ${CMAKE_SOURCE_DIR}/src/main)
  target_include_directories(fuzz_net_files PRIVATE ${_main_include})
endif()

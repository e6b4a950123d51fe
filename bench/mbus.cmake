tavik_bench(NAME mbus_decode_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mbus_decode_bench.cpp
  DEPS tavik_mbus_frame tavik_mbus_records)

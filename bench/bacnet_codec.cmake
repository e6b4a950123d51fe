tavik_bench(NAME bacnet_codec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bacnet_codec_bench.cpp DEPS bacnet_codec)

tavik_fuzz(NAME fuzz_bacnet_decode SOURCES fuzz_bacnet_decode.cpp DEPS bacnet_codec)

tavik_fuzz(NAME fuzz_mqtt_packet SOURCES fuzz_mqtt_packet.cpp DEPS tavik_mqtt_codec)

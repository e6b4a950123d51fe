tavik_fuzz(NAME fuzz_mqtt_payload SOURCES fuzz_mqtt_payload.cpp DEPS tavik_mqtt_codec)

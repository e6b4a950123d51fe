tavik_fuzz(NAME fuzz_mqtt_connection SOURCES fuzz_mqtt_connection.cpp DEPS tavik_mqtt tavik_loggers statra)

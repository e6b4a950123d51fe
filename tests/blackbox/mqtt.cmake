tavik_pytest(NAME blackbox_mqtt SCRIPT ${CMAKE_CURRENT_LIST_DIR}/mqtt.py NETNS TIMEOUT 300)

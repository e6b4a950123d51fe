tavik_pytest(NAME blackbox_modbus_gateway SCRIPT ${CMAKE_CURRENT_LIST_DIR}/modbus_gateway.py NETNS TIMEOUT 300)

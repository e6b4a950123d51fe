tavik_pytest(NAME blackbox_modbus_server SCRIPT ${CMAKE_CURRENT_LIST_DIR}/modbus_server.py NETNS TIMEOUT 300)

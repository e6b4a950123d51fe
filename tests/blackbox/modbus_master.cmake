tavik_pytest(NAME blackbox_modbus_master SCRIPT ${CMAKE_CURRENT_LIST_DIR}/modbus_master.py NETNS TIMEOUT 300)

tavik_pytest(NAME blackbox_modbus_test_request SCRIPT ${CMAKE_CURRENT_LIST_DIR}/modbus_test_request.py NETNS TIMEOUT 300)

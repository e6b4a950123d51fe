tavik_pytest(NAME blackbox_mbus_port SCRIPT ${CMAKE_CURRENT_LIST_DIR}/mbus_port.py NETNS TIMEOUT 300)

tavik_pytest(NAME blackbox_mbus_scan SCRIPT ${CMAKE_CURRENT_LIST_DIR}/mbus_scan.py NETNS TIMEOUT 300)

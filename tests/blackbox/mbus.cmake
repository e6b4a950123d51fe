tavik_pytest(NAME blackbox_mbus SCRIPT ${CMAKE_CURRENT_LIST_DIR}/mbus.py NETNS TIMEOUT 300)

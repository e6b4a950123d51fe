tavik_pytest(NAME blackbox_net_status SCRIPT ${CMAKE_CURRENT_LIST_DIR}/net_status.py NETNS TIMEOUT 120)

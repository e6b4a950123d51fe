tavik_pytest(NAME blackbox_http_crowd SCRIPT ${CMAKE_CURRENT_LIST_DIR}/http_crowd.py NETNS TIMEOUT 240)

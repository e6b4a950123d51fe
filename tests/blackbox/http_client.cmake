tavik_pytest(NAME blackbox_http_client SCRIPT ${CMAKE_CURRENT_LIST_DIR}/http_client.py NETNS TIMEOUT 120)

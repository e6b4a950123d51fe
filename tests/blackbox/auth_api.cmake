tavik_pytest(NAME blackbox_auth_api SCRIPT ${CMAKE_CURRENT_LIST_DIR}/auth_api.py NETNS TIMEOUT 300)

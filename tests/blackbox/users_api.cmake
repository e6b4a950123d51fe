tavik_pytest(NAME blackbox_users_api SCRIPT ${CMAKE_CURRENT_LIST_DIR}/users_api.py NETNS TIMEOUT 300)

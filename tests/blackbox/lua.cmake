tavik_pytest(NAME blackbox_lua SCRIPT ${CMAKE_CURRENT_LIST_DIR}/lua.py NETNS TIMEOUT 120)

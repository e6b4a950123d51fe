tavik_pytest(NAME blackbox_tools SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tools.py NETNS TIMEOUT 120)

tavik_pytest(NAME blackbox_update SCRIPT ${CMAKE_CURRENT_LIST_DIR}/update.py NETNS TIMEOUT 120)

tavik_pytest(NAME blackbox_bacnet SCRIPT ${CMAKE_CURRENT_LIST_DIR}/bacnet.py NETNS TIMEOUT 180)

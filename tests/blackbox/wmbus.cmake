tavik_pytest(NAME blackbox_wmbus SCRIPT ${CMAKE_CURRENT_LIST_DIR}/wmbus.py NETNS TIMEOUT 120)

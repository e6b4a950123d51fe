tavik_pytest(NAME blackbox_core_app SCRIPT ${CMAKE_CURRENT_LIST_DIR}/core_app.py NETNS TIMEOUT 300)

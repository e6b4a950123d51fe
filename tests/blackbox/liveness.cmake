tavik_pytest(NAME blackbox_liveness SCRIPT ${CMAKE_CURRENT_LIST_DIR}/liveness.py NETNS TIMEOUT 240)

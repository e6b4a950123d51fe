tavik_pytest(NAME blackbox_local_io SCRIPT ${CMAKE_CURRENT_LIST_DIR}/local_io.py NETNS TIMEOUT 120)

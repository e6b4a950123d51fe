tavik_pytest(NAME blackbox_durable_files SCRIPT ${CMAKE_CURRENT_LIST_DIR}/durable_files.py NETNS TIMEOUT 300)

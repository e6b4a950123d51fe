tavik_pytest(NAME blackbox_demo_restart SCRIPT ${CMAKE_CURRENT_LIST_DIR}/demo_restart.py NETNS TIMEOUT 120)

tavik_pytest(NAME blackbox_late_clock SCRIPT ${CMAKE_CURRENT_LIST_DIR}/late_clock.py NETNS EMULATED TIMEOUT 300)

tavik_pytest(NAME blackbox_modem SCRIPT ${CMAKE_CURRENT_LIST_DIR}/modem.py NETNS TIMEOUT 120)

tavik_pytest(NAME blackbox_net_settings SCRIPT ${CMAKE_CURRENT_LIST_DIR}/net_settings.py NETNS TIMEOUT 120)

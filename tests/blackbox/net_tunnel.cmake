tavik_pytest(NAME blackbox_net_tunnel SCRIPT ${CMAKE_CURRENT_LIST_DIR}/net_tunnel.py NETNS TIMEOUT 120)

tavik_pytest(NAME blackbox_http_hardening SCRIPT ${CMAKE_CURRENT_LIST_DIR}/http_hardening.py NETNS TIMEOUT 120)

tavik_pytest(NAME blackbox_dali SCRIPT ${CMAKE_CURRENT_LIST_DIR}/dali.py NETNS TIMEOUT 120)

tavik_pytest(NAME blackbox_rules SCRIPT ${CMAKE_CURRENT_LIST_DIR}/rules.py NETNS TIMEOUT 120)

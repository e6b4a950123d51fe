tavik_pytest(NAME blackbox_mail SCRIPT ${CMAKE_CURRENT_LIST_DIR}/mail.py NETNS TIMEOUT 120)

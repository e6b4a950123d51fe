tavik_pytest(NAME blackbox_http_answers SCRIPT ${CMAKE_CURRENT_LIST_DIR}/http_answers.py NETNS TIMEOUT 240)

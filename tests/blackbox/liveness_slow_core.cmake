# On one slow core (5 % of a processor) the 1 MiB PATCH beside 32 readers takes
# about half a minute even without sanitizers, whose threefold cost would turn
# the figure into another one: only a native tree without sanitizers runs it
# (the timing tree, label "slowcore"). The target of the test's name builds
# what it needs.
if(TAVIK_BUILD_APP AND TAVIK_BLACKBOX AND NOT TAVIK_SANITIZE AND NOT TAVIK_TEST_LAUNCHER)
  tavik_pytest(NAME blackbox_liveness_slow_core SCRIPT ${CMAKE_CURRENT_LIST_DIR}/liveness_slow_core.py NETNS TIMEOUT 600
    LABEL slowcore)
  add_custom_target(blackbox_liveness_slow_core DEPENDS tavik-app)
endif()

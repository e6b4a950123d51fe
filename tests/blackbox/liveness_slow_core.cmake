# On a slow core the 1 MiB PATCH beside 32 readers takes minutes: a test of its
# own, so it runs beside the rest of the liveness tests.
tavik_pytest(NAME blackbox_liveness_slow_core SCRIPT ${CMAKE_CURRENT_LIST_DIR}/liveness_slow_core.py NETNS TIMEOUT 600)

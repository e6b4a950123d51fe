# Failed allocations inside a loaded tavik-app, from a malloc of our own loaded
# with LD_PRELOAD. A sanitizer's allocator is part of the program and cannot be
# replaced, so only a native tree without sanitizers runs it (the timing tree,
# label "allocation", alone on the machine). The target of the test's name
# builds what it needs.
if(TAVIK_BUILD_APP AND TAVIK_BLACKBOX AND NOT TAVIK_SANITIZE AND NOT TAVIK_TEST_LAUNCHER)
  add_library(tavik_fail_alloc SHARED EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/shim/fail_alloc.c)
  target_compile_options(tavik_fail_alloc PRIVATE -Wall -Wextra)
  set_target_properties(tavik_fail_alloc PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/shim)
  tavik_pytest(NAME blackbox_alloc_failure SCRIPT ${CMAKE_CURRENT_LIST_DIR}/alloc_failure.py NETNS TIMEOUT 300
    LABEL allocation)
  set_tests_properties(blackbox_alloc_failure PROPERTIES RUN_SERIAL TRUE)
  add_custom_target(blackbox_alloc_failure DEPENDS tavik-app tavik_fail_alloc)
endif()

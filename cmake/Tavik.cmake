# Shared build helpers. Modules call tavik_module / tavik_gtest / tavik_bench.

# Rebuilds of unchanged sources come from ccache when it is installed.
find_program(TAVIK_CCACHE ccache)
if(TAVIK_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${TAVIK_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TAVIK_CCACHE})
endif()

# Release is what ships to the controller: -O2 keeps the code small, and no
# debug information keeps builds quick.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

macro(tavik_find_dependencies)
  find_package(Threads REQUIRED)
  find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4)
  # Lua built as C++: its errors unwind C++ frames, so destructors run.
  pkg_check_modules(LUA_CXX REQUIRED IMPORTED_TARGET lua5.4-c++)
  if(TAVIK_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(TAVIK_BUILD_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endmacro()

set(TAVIK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(TAVIK_WERROR)
  list(APPEND TAVIK_WARNINGS -Werror)
endif()
# Boost.Asio's and GCC 12's known false positives in headers we do not own.
list(APPEND TAVIK_WARNINGS -Wno-null-dereference)

# The libFuzzer tree (clang): every object carries the fuzzer's coverage hooks
# and ASan/UBSan; only the fuzz targets and the modules they need are built.
if(TAVIK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -O1 -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TAVIK_SANITIZE)
  add_compile_options(-fsanitize=${TAVIK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TAVIK_SANITIZE})
  if(TAVIK_SANITIZE MATCHES "thread")
    # GCC 12 flags Asio's own atomic_thread_fence under ThreadSanitizer.
    list(APPEND TAVIK_WARNINGS -Wno-tsan)
  endif()
endif()

# Defines a static library for a module. Usage:
#   tavik_module(NAME name SOURCES a.cpp b.cpp [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [INCLUDE dir])
function(tavik_module)
  cmake_parse_arguments(M "" "NAME;INCLUDE" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  if(M_INCLUDE)
    target_include_directories(${M_NAME} PUBLIC ${M_INCLUDE})
  else()
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src/app)
  endif()
  target_link_libraries(${M_NAME} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  target_compile_options(${M_NAME} PRIVATE ${TAVIK_WARNINGS})
endfunction()

# A GoogleTest executable registered with ctest (run through TAVIK_TEST_LAUNCHER when cross-built).
#   tavik_gtest(NAME name SOURCES ... DEPS ... [LABELS ...])
function(tavik_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT TAVIK_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${T_NAME} PRIVATE ${TAVIK_WARNINGS})
  set(_launcher)
  if(TAVIK_TEST_LAUNCHER)
    separate_arguments(_launcher UNIX_COMMAND "${TAVIK_TEST_LAUNCHER}")
  endif()
  add_test(NAME ${T_NAME} COMMAND ${_launcher} $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 300)
endfunction()

# A Google Benchmark executable under bench/ (built, not registered as a test).
function(tavik_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TAVIK_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_options(${B_NAME} PRIVATE ${TAVIK_WARNINGS})
endfunction()

# A Python black-box test (Debian's /usr/bin/python3) registered with ctest.
# NETNS runs it inside a fresh network namespace with loopback up.
#   tavik_pytest(NAME name SCRIPT file.py [NETNS] [TIMEOUT s])
function(tavik_pytest)
  cmake_parse_arguments(P "NETNS" "NAME;SCRIPT;TIMEOUT" "" ${ARGN})
  if(NOT TAVIK_BLACKBOX OR NOT TAVIK_BUILD_APP)
    return()
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  set(_cmd /usr/bin/python3 ${P_SCRIPT})
  if(P_NETNS)
    set(_cmd ${CMAKE_SOURCE_DIR}/tests/harness/netns-run ${_cmd})
  endif()
  add_test(NAME ${P_NAME} COMMAND ${_cmd})
  set_tests_properties(${P_NAME} PROPERTIES LABELS "blackbox" TIMEOUT ${P_TIMEOUT}
    ENVIRONMENT "TAVIK_BUILD_DIR=${CMAKE_BINARY_DIR};TAVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/harness;PYTHONDONTWRITEBYTECODE=1")
endfunction()

# A libFuzzer target (only in a TAVIK_FUZZ tree). Its seed corpus is
# fuzz/corpus/<name>; ctest replays it (label "fuzz"), which is how CI runs it.
#   tavik_fuzz(NAME fuzz_x SOURCES fuzz_x.cpp DEPS module ...)
function(tavik_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TAVIK_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_include_directories(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src/app ${CMAKE_SOURCE_DIR}/src)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${F_NAME})
  set(_corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  # -runs=0 executes every seed once and stops; nothing is written to the corpus.
  add_test(NAME ${F_NAME} COMMAND $<TARGET_FILE:${F_NAME}> -runs=0 ${_corpus})
  set_tests_properties(${F_NAME} PROPERTIES LABELS "fuzz" TIMEOUT 300)
endfunction()

# Shared build helpers. Modules call tavik_module / tavik_gtest / tavik_bench.

# Clang before 19 keeps a thread-local variable's address across a co_await:
# a coroutine resumed by another worker then uses the first worker's
# variables, Asio's per-thread cache of coroutine frames among them, and the
# HTTP server corrupts its memory under load (program_runtime_test shows it).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  message(FATAL_ERROR "Clang ${CMAKE_CXX_COMPILER_VERSION} miscompiles coroutines that another thread resumes: "
    "build with clang-19 (scripts/setup installs it) or with GCC")
endif()

# Byte and half-word atomics of the ARMv5 build go through zero-extending
# wrappers of libgcc's calls (cmake/armel-subword-atomics.c says why). The
# wrapper object, built here once, ends every link line.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm" AND CMAKE_C_COMPILER_ID STREQUAL "Clang")
  set(_tavik_atomics_src ${CMAKE_CURRENT_LIST_DIR}/armel-subword-atomics.c)
  set(_tavik_atomics_obj ${CMAKE_BINARY_DIR}/armel-subword-atomics.o)
  separate_arguments(_tavik_atomics_flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} --target=${CMAKE_C_COMPILER_TARGET} --sysroot=${CMAKE_SYSROOT}
      ${_tavik_atomics_flags} -O2 -Wall -Wextra -Werror -c ${_tavik_atomics_src} -o ${_tavik_atomics_obj}
    RESULT_VARIABLE _tavik_atomics_rc ERROR_VARIABLE _tavik_atomics_err)
  if(NOT _tavik_atomics_rc EQUAL 0)
    message(FATAL_ERROR "compiling ${_tavik_atomics_src} failed:\n${_tavik_atomics_err}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tavik_atomics_src})
  # The calls to wrap are the wrappers the object defines.
  execute_process(COMMAND ${CMAKE_NM} --defined-only -g ${_tavik_atomics_obj}
    OUTPUT_VARIABLE _tavik_atomics_syms RESULT_VARIABLE _tavik_atomics_rc)
  string(REGEX MATCHALL "__wrap___sync_[a-z_]+_[12]" _tavik_atomics_wraps "${_tavik_atomics_syms}")
  if(NOT _tavik_atomics_rc EQUAL 0 OR NOT _tavik_atomics_wraps)
    message(FATAL_ERROR "no wrappers found in ${_tavik_atomics_obj}")
  endif()
  foreach(_wrap IN LISTS _tavik_atomics_wraps)
    string(REPLACE "__wrap_" "" _call "${_wrap}")
    add_link_options(-Wl,--wrap=${_call})
  endforeach()
  string(APPEND CMAKE_C_STANDARD_LIBRARIES " ${_tavik_atomics_obj}")
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " ${_tavik_atomics_obj}")
endif()

option(TAVIK_PCH "Precompile the heavy, stable headers once per tree and share them between targets" ON)
option(TAVIK_UNITY "Compile each module's and each test's sources as one unit (targets opt out with NO_UNITY)" ON)

# Rebuilds of unchanged sources come from ccache when it is installed, also in
# another clone of the tree (see the launcher for the precompiled header).
find_program(TAVIK_CCACHE ccache)
if(TAVIK_CCACHE)
  set(_tavik_launcher env TAVIK_CCACHE=${TAVIK_CCACHE} ${PROJECT_SOURCE_DIR}/scripts/ccache-launcher)
  set(CMAKE_C_COMPILER_LAUNCHER ${_tavik_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_tavik_launcher})
endif()

# Release is what ships to the controller: -O2 keeps the code small, and no
# debug information keeps builds quick.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# Sanitizer and fuzz trees: reports need file and line only, so line tables
# (-g1) replace full debug information, which is slow to write and to link.
if(TAVIK_SANITIZE OR TAVIK_FUZZ)
  foreach(_lang C CXX)
    foreach(_type DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${_lang}_FLAGS_${_type} "${CMAKE_${_lang}_FLAGS_${_type}}")
    endforeach()
  endforeach()
endif()

macro(tavik_find_dependencies)
  find_package(Threads REQUIRED)
  # Debian 12's Boost on the host, the next release's in the armel sysroot.
  find_package(Boost 1.81.0...1.83.0 REQUIRED CONFIG COMPONENTS headers)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4)
  # Lua built as C++: its errors unwind C++ frames, so destructors run.
  pkg_check_modules(LUA_CXX REQUIRED IMPORTED_TARGET lua5.4-c++)
  # Debian 12's C++ build of Lua exports its API under C names, the next
  # release's under C++ names (see src/app/rules/lua_api.hpp).
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LIBRARIES PkgConfig::LUA_CXX)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("#include <lua.hpp>
int main() { lua_close(luaL_newstate()); }" TAVIK_LUA_CXX_C_NAMES)
  unset(CMAKE_REQUIRED_LIBRARIES)
  unset(CMAKE_REQUIRED_QUIET)
  if(NOT TAVIK_LUA_CXX_C_NAMES)
    set_property(TARGET PkgConfig::LUA_CXX APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS TAVIK_LUA_CXX_NAMES)
  endif()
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
# GCC 12 at -O2 inlines Asio's allocation of a coroutine's frame (its
# recycling allocator, down to aligned_alloc) but not the frame's own operator
# delete, and takes the two for a mismatch at the end of whichever coroutine
# the inliner picks, in any file of a unit: the pair is Asio's own. A
# mismatch of ours is still caught, at run time, by AddressSanitizer's
# allocation-deallocation check in the asan tree.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TAVIK_WARNINGS -Wno-mismatched-new-delete)
endif()
# Clang 19 reports the host's libstdc++ 12 calling its own deprecated
# get_temporary_buffer (std::stable_sort) at every use. The GCC tree still
# reports deprecated calls of our own.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT CMAKE_CROSSCOMPILING)
  list(APPEND TAVIK_WARNINGS -Wno-deprecated-declarations)
endif()

# Asio takes the memory of its handlers, strands and coroutine frames with
# aligned_alloc, past the program's operator new and its reserve for a
# shortage (src/main/operator_new.cpp); these make it use operator new. Where
# a sanitizer brings its own operator new (and the program has none of its
# own) they would change nothing, and the sanitizer trees keep their cache.
if(NOT TAVIK_SANITIZE AND NOT TAVIK_FUZZ)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC BOOST_ASIO_DISABLE_BOOST_ALIGN)
endif()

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
  if(TAVIK_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 flags Asio's own atomic_thread_fence under ThreadSanitizer.
    list(APPEND TAVIK_WARNINGS -Wno-tsan)
  endif()
endif()

# Precompiled headers: the standard library, fmt and nlohmann-json for every
# module (tavik_pch), the same plus GoogleTest/GoogleMock for every test
# executable (tavik_pch_test). Each is compiled once per tree and reused by all
# targets of its kind, so every target must see the same macros and code
# generation flags as the host target: FMT_SHARED comes with fmt::fmt and
# GTEST_HAS_PTHREAD with GTest, hence both are linked to every module and test.
# Boost.Asio stays out: only some modules use it, and it would make the header
# about 70% larger (and slower to load) for every other unit.
set(TAVIK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib> <cstring>
  <deque> <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
  <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(TAVIK_PCH_TEST_HEADERS ${TAVIK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Called once from the top-level CMakeLists after the dependencies are found.
function(tavik_setup_pch)
  if(NOT TAVIK_PCH)
    return()
  endif()
  set(_src ${CMAKE_BINARY_DIR}/tavik_pch.cpp)
  if(NOT EXISTS ${_src})
    file(WRITE ${_src} "// Host of the shared precompiled header.\n")
  endif()
  # Clang writes the headers' times into the .pch; ccache caches neither the
  # header nor its users then.
  set(_pch_opts)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_pch_opts -Xclang -fno-pch-timestamp)
  endif()
  add_library(tavik_pch STATIC EXCLUDE_FROM_ALL ${_src})
  target_link_libraries(tavik_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(tavik_pch PRIVATE ${TAVIK_WARNINGS} ${_pch_opts})
  target_precompile_headers(tavik_pch PRIVATE ${TAVIK_PCH_HEADERS})
  if(TAVIK_BUILD_TESTS)
    add_library(tavik_pch_test STATIC EXCLUDE_FROM_ALL ${_src})
    target_link_libraries(tavik_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    # The same optimisation as the tests that reuse it, or GCC refuses the header.
    target_compile_options(tavik_pch_test PRIVATE ${TAVIK_WARNINGS} ${_pch_opts} ${TAVIK_TEST_OPTIMIZE})
    target_precompile_headers(tavik_pch_test PRIVATE ${TAVIK_PCH_TEST_HEADERS})
  endif()
endfunction()

# Shared build settings of a module or test target: its precompiled
# header (KIND lib or test; unless NO_PCH) and, unless NO_UNITY, one compilation
# unit per target. A target with macros or code generation flags of its own
# cannot use the shared header (GCC rejects it under -Winvalid-pch): NO_PCH.
function(_tavik_speedups target kind no_unity no_pch)
  if(TAVIK_PCH AND TARGET tavik_pch AND NOT no_pch)
    target_link_libraries(${target} PRIVATE fmt::fmt)
    if(kind STREQUAL "test")
      target_precompile_headers(${target} REUSE_FROM tavik_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM tavik_pch)
    endif()
  endif()
  if(TAVIK_UNITY AND NOT no_unity)
    # Run once the directory is read, so source properties set after the
    # target's definition (SKIP_UNITY_BUILD_INCLUSION) are seen.
    # (Deferred arguments are expanded at call time: bake the name in now.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tavik_unity [[${target}]])")
    # GCC exempts only the main file from this warning; in a unity build every
    # source is an included file. Trees built without unity keep the check.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# One compilation unit per target. CMake's own unity sources include every
# source by its absolute path, which puts the clone's location into the
# preprocessed text: ccache then cannot reuse results between clones of the tree
# (CCACHE_BASEDIR rewrites only the command line). This unity source includes
# them by paths relative to itself, so the compiler sees the same relative paths
# in every clone. Sources marked SKIP_UNITY_BUILD_INCLUSION and non-C++ sources
# stay separate units.
function(_tavik_unity target)
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_rest)
  set(_body "// Generated: the sources of ${target} as one compilation unit.\n")
  set(_n 0)
  foreach(_s IN LISTS _srcs)
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY "${_dir}" NORMALIZE OUTPUT_VARIABLE _abs)
    get_source_file_property(_skip "${_abs}" SKIP_UNITY_BUILD_INCLUSION)
    if(_abs MATCHES "\\.(cpp|cc|cxx)$" AND NOT _skip)
      file(RELATIVE_PATH _rel "${CMAKE_CURRENT_BINARY_DIR}" "${_abs}")
      string(APPEND _body "#include \"${_rel}\"\n")
      math(EXPR _n "${_n} + 1")
    else()
      list(APPEND _rest "${_abs}")
    endif()
  endforeach()
  if(_n LESS 2)
    return()
  endif()
  set(_unity "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity.cpp")
  # Rewritten only when the text changes, so a reconfigure rebuilds nothing.
  set(_old "")
  if(EXISTS "${_unity}")
    file(READ "${_unity}" _old)
  endif()
  if(NOT _old STREQUAL _body)
    file(WRITE "${_unity}" "${_body}")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES "${_unity}" ${_rest})
endfunction()

# The include root of a source folder: a directory in the build tree holding one
# link, named after the folder, to the folder itself. Its headers are then
# spelled "<folder>/x.hpp", and only targets given that root (a module's users,
# through its CMake dependencies) can include them: no source tree holding other
# modules is ever on an include path. Sets <out> to the root.
#   tavik_folder_include(out [DIR folder])   (default: the current source folder)
function(tavik_folder_include out)
  cmake_parse_arguments(I "" "DIR" "" ${ARGN})
  if(NOT I_DIR)
    set(I_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  cmake_path(GET I_DIR FILENAME _name)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${I_DIR})
  set(_root ${CMAKE_BINARY_DIR}/tavik_include/${_rel})
  set(_link ${_root}/${_name})
  set(_target "")
  if(IS_SYMLINK ${_link})
    file(READ_SYMLINK ${_link} _target)
  endif()
  # Made again only when missing or pointing elsewhere (a moved source tree).
  if(NOT _target STREQUAL I_DIR)
    file(REMOVE ${_link})
    file(MAKE_DIRECTORY ${_root})
    file(CREATE_LINK ${I_DIR} ${_link} SYMBOLIC)
  endif()
  set(${out} ${_root} PARENT_SCOPE)
endfunction()

# Defines a static library for a module. Usage:
#   tavik_module(NAME name SOURCES a.cpp b.cpp [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [INCLUDE dir] [NO_UNITY] [NO_PCH])
# The module exports INCLUDE, or else its folder's own include root (see
# tavik_folder_include): it reaches another module's headers only by depending
# on it.
# NO_UNITY: the sources do not compile as one unit (names clash between files).
function(tavik_module)
  cmake_parse_arguments(M "NO_UNITY;NO_PCH" "NAME;INCLUDE" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  if(NOT M_INCLUDE)
    tavik_folder_include(M_INCLUDE)
  endif()
  target_include_directories(${M_NAME} PUBLIC ${M_INCLUDE})
  target_link_libraries(${M_NAME} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  target_compile_options(${M_NAME} PRIVATE ${TAVIK_WARNINGS})
  _tavik_speedups(${M_NAME} lib "${M_NO_UNITY}" "${M_NO_PCH}")
endfunction()

# A GoogleTest executable registered with ctest (run through TAVIK_TEST_LAUNCHER when cross-built).
#   tavik_gtest(NAME name SOURCES ... DEPS ... [LABELS ...] [NO_UNITY] [NO_PCH])
function(tavik_gtest)
  cmake_parse_arguments(T "NO_UNITY;NO_PCH" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT TAVIK_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # tavik_test_support (tests/support): the helpers every test may use.
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} tavik_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${T_NAME} PRIVATE ${TAVIK_WARNINGS} ${TAVIK_TEST_OPTIMIZE})
  _tavik_speedups(${T_NAME} test "${T_NO_UNITY}" "${T_NO_PCH}")
  set(_launcher)
  if(TAVIK_TEST_LAUNCHER)
    separate_arguments(_launcher UNIX_COMMAND "${TAVIK_TEST_LAUNCHER}")
  endif()
  add_test(NAME ${T_NAME} COMMAND ${_launcher} $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 300)
  if(_launcher)
    # A test whose check the user-mode emulator itself cannot survive skips on this.
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "TAVIK_TEST_EMULATED=1")
  endif()
endfunction()

# A benchmark executable under bench/. ctest runs it once, briefly (label
# "bench"), so a benchmark that no longer builds or runs is seen: its figures
# from that run mean nothing. SMOKE_ARGS replaces the Google Benchmark flag for
# an executable with a command line of its own.
#   tavik_bench(NAME name SOURCES ... DEPS ... [SMOKE_ARGS ...])
set(TAVIK_BENCH_SMOKE_ARGS --benchmark_min_time=0.01)
function(tavik_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS;SMOKE_ARGS" ${ARGN})
  if(NOT TAVIK_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_options(${B_NAME} PRIVATE ${TAVIK_WARNINGS})
  if(NOT B_SMOKE_ARGS)
    set(B_SMOKE_ARGS ${TAVIK_BENCH_SMOKE_ARGS})
  endif()
  set(_launcher)
  if(TAVIK_TEST_LAUNCHER)
    separate_arguments(_launcher UNIX_COMMAND "${TAVIK_TEST_LAUNCHER}")
  endif()
  add_test(NAME ${B_NAME} COMMAND ${_launcher} $<TARGET_FILE:${B_NAME}> ${B_SMOKE_ARGS})
  # A benchmark that gives up (SkipWithError) still exits with status 0.
  set_tests_properties(${B_NAME} PROPERTIES LABELS "bench" TIMEOUT 300 FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
endfunction()

# A Python black-box test (Debian's /usr/bin/python3) registered with ctest.
# NETNS runs it inside a fresh network namespace with loopback up. LABEL
# replaces the label "blackbox", for a test that a tree runs apart.
#   tavik_pytest(NAME name SCRIPT file.py [NETNS] [EMULATED] [TIMEOUT s] [LABEL l])
function(tavik_pytest)
  cmake_parse_arguments(P "NETNS;EMULATED" "NAME;SCRIPT;TIMEOUT;LABEL" "" ${ARGN})
  if(NOT TAVIK_BUILD_APP)
    return()
  endif()
  # An EMULATED test drives a cross-built tree's programs through its launcher
  # and is registered there only; the others need native programs.
  if(P_EMULATED)
    if(NOT TAVIK_TEST_LAUNCHER)
      return()
    endif()
  elseif(NOT TAVIK_BLACKBOX)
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
  set(_env "TAVIK_SANITIZE=${TAVIK_SANITIZE};TAVIK_BUILD_DIR=${CMAKE_BINARY_DIR};TAVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/harness;PYTHONDONTWRITEBYTECODE=1")
  if(P_EMULATED)
    list(APPEND _env "TAVIK_TEST_LAUNCHER=${TAVIK_TEST_LAUNCHER}")
  endif()
  if(NOT P_LABEL)
    set(P_LABEL blackbox)
  endif()
  set_tests_properties(${P_NAME} PROPERTIES LABELS "${P_LABEL}" TIMEOUT ${P_TIMEOUT} ENVIRONMENT "${_env}")
endfunction()

# A libFuzzer target (only in a TAVIK_FUZZ tree, or a sanitizer tree with
# TAVIK_FUZZ_REPLAY). Its seed corpus is fuzz/corpus/<name>; ctest replays it
# (label "fuzz"), which is how CI runs it: replaying needs the sanitizers and
# libFuzzer's driver, not the coverage hooks, so CI's one Clang ASan/UBSan tree
# replays the corpora beside the unit and black-box tests.
#   tavik_fuzz(NAME fuzz_x SOURCES fuzz_x.cpp DEPS module ...)
function(tavik_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT TAVIK_FUZZ AND NOT TAVIK_FUZZ_REPLAY)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${F_NAME})
  set(_corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  # -runs=0 executes every seed once and stops; nothing is written to the corpus.
  add_test(NAME ${F_NAME} COMMAND $<TARGET_FILE:${F_NAME}> -runs=0 ${_corpus})
  set_tests_properties(${F_NAME} PROPERTIES LABELS "fuzz" TIMEOUT 300)
endfunction()

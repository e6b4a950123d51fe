# Cross build for Debian armel (ARMv5TE, soft-float EABI) with 64-bit time,
# against the private sysroot made by scripts/armel-sysroot (the next Debian
# release's armel packages, whose libraries are built with 64-bit time_t).
# Usage: -DCMAKE_TOOLCHAIN_FILE=<this file>
# (TAVIK_ARMEL_SYSROOT overrides /opt/tavik-armel/trixie/sysroot).
#
# The compiler is the host's Clang 19 with the sysroot's own GCC 14 runtime
# (crt files, libgcc, libatomic, libstdc++ 14 headers and library), linked by
# the host's GNU binutils for arm-linux-gnueabi. The host's GCC 12 cross
# compiler cannot serve this sysroot: it puts its own bookworm glibc and
# libstdc++ 12 headers and libraries ahead of the sysroot's, so a program would
# be compiled and linked against one C and C++ library and run on another.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

if(NOT TAVIK_ARMEL_SYSROOT)
  if(DEFINED ENV{TAVIK_ARMEL_SYSROOT})
    set(TAVIK_ARMEL_SYSROOT "$ENV{TAVIK_ARMEL_SYSROOT}")
  else()
    set(TAVIK_ARMEL_SYSROOT /opt/tavik-armel/trixie/sysroot)
  endif()
endif()
if(NOT EXISTS "${TAVIK_ARMEL_SYSROOT}/lib/ld-linux.so.3")
  message(FATAL_ERROR "No armel sysroot at ${TAVIK_ARMEL_SYSROOT}: run scripts/armel-sysroot")
endif()
# try_compile projects re-read this file; hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVIK_ARMEL_SYSROOT)

set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET arm-linux-gnueabi)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabi)
set(CMAKE_SYSROOT "${TAVIK_ARMEL_SYSROOT}")

# The Debian armel baseline, spelled out so the target never depends on the
# compiler's configured default.
# _TIME_BITS=64: 64-bit time_t, timespec and stat times, so the clock, file
# dates and every time computed from them hold past 2038-01-19 (glibc needs
# _FILE_OFFSET_BITS=64 beside it). _FILE_OFFSET_BITS=64 alone already gives
# 64-bit off_t/ino_t, so stat() and readdir() do not fail with EOVERFLOW on
# large files or on file systems with 64-bit inodes and directory hashes (ext4
# hands those to qemu-arm, which runs as a 64-bit process).
# -fuse-ld=bfd: the binutils linker found beside the target's name
# (arm-linux-gnueabi-ld), not the host's ld.
set(_tavik_armel_flags "-march=armv5te -mfloat-abi=soft -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${_tavik_armel_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_tavik_armel_flags}")
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT "-fuse-ld=bfd")
endforeach()
# ARMv5 has no 64-bit atomic instructions: std::atomic<uint64_t> and friends call
# into libatomic. --as-needed keeps it out of binaries that do not use it.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")

# Headers, libraries and CMake package files only from the sysroot; programs
# (pkg-config, python3) from the host.
set(CMAKE_FIND_ROOT_PATH "${TAVIK_ARMEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config, reading only the sysroot's .pc files.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TAVIK_ARMEL_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${TAVIK_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${TAVIK_ARMEL_SYSROOT}/usr/lib/pkgconfig:${TAVIK_ARMEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

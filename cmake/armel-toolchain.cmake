# Cross build for Debian armel (ARMv5TE, soft-float EABI) against the private
# sysroot made by scripts/armel-sysroot. Usage: -DCMAKE_TOOLCHAIN_FILE=<this file>
# (TAVIK_ARMEL_SYSROOT overrides /opt/tavik-armel/sysroot).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

if(NOT TAVIK_ARMEL_SYSROOT)
  if(DEFINED ENV{TAVIK_ARMEL_SYSROOT})
    set(TAVIK_ARMEL_SYSROOT "$ENV{TAVIK_ARMEL_SYSROOT}")
  else()
    set(TAVIK_ARMEL_SYSROOT /opt/tavik-armel/sysroot)
  endif()
endif()
if(NOT EXISTS "${TAVIK_ARMEL_SYSROOT}/lib/ld-linux.so.3")
  message(FATAL_ERROR "No armel sysroot at ${TAVIK_ARMEL_SYSROOT}: run scripts/armel-sysroot")
endif()
# try_compile projects re-read this file; hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVIK_ARMEL_SYSROOT)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_SYSROOT "${TAVIK_ARMEL_SYSROOT}")

# The Debian armel baseline, spelled out so the target never depends on the
# compiler's configured default. -Wno-psabi: GCC notes that the ARM parameter
# passing of some types changed in GCC 7.1; everything here is built by one GCC.
# _FILE_OFFSET_BITS=64: 64-bit off_t/ino_t, so stat() and readdir() do not fail
# with EOVERFLOW on large files or on file systems with 64-bit inodes and
# directory hashes (ext4 hands those to qemu-arm, which runs as a 64-bit process).
# time_t stays 32-bit: the Debian armel libraries are built that way.
set(_tavik_armel_flags "-march=armv5te -mfloat-abi=soft -Wno-psabi -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${_tavik_armel_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_tavik_armel_flags}")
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

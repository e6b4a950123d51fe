#pragma once
// For a forked child that checks what code does when no thread can be made.
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace tavik::test_support {

// Makes every later thread start of the calling process fail: its user may
// run no more processes. Root is exempt from that limit, so a root process
// first becomes an ordinary user. False when no start fails afterwards.
// User-mode emulators abort when a guest thread cannot be made: callers skip
// there (TAVIK_TEST_EMULATED).
inline bool refuse_new_threads() {
    if (::geteuid() == 0 && ::setuid(65534) != 0) return false;
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
    try {
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        return true;
    }
    return false;
}

}  // namespace tavik::test_support

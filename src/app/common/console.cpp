#include "common/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace tavik {
namespace {
std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}
void write_all(int fd, std::string_view text) {
    std::lock_guard lock(console_mutex());
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console loses the line, never the process
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}
}  // namespace

void console_out(std::string_view text) { write_all(STDOUT_FILENO, text); }
void console_err(std::string_view text) { write_all(STDERR_FILENO, text); }
void console_flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}
}  // namespace tavik

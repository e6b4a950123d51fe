#include "common/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>

#include <foundation/write_all.hpp>

namespace tavik {
namespace {
std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}
void write_line(int fd, std::string_view text) {
    std::lock_guard lock(console_mutex());
    (void)write_all(fd, text);  // a closed console loses the line, never the process
}
}  // namespace

void console_out(std::string_view text) { write_line(STDOUT_FILENO, text); }
void console_err(std::string_view text) { write_line(STDERR_FILENO, text); }
void console_flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}
}  // namespace tavik

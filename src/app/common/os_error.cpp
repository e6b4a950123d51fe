#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavik {
std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message pointer (may not use buf).
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, errnum);
}
std::string last_os_error() { return os_error_text(errno); }
}  // namespace tavik

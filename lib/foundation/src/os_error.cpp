#include "foundation/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace tavik {
std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message pointer (may not use buf).
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}
std::string last_os_error() { return os_error_text(errno); }
}  // namespace tavik

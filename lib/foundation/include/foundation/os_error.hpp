#pragma once
// The operating system's text for an errno value with its number, as the console
// and error answers quote it: "No such file or directory (os error 2)".
#include <string>

namespace tavik {
std::string os_error_text(int errnum);
// The same for the current errno.
std::string last_os_error();
}  // namespace tavik

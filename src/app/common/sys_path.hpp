#pragma once
// Fixed system paths (/dev, /sys, /proc, /etc, /run, /var/run, /DISTRO, /VERSION)
// go through one root prefix so tests can run them on a fake tree. The prefix is
// read once from TAVIK_ROOT; unset or empty means the real root.
#include <string>
#include <string_view>

namespace tavik {
std::string sys_path(std::string_view absolute_path);
}  // namespace tavik

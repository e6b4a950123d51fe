#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace tavik {
// Wall clock; 0 when the clock reads before 1970.
uint64_t now_secs();
uint64_t now_ms();
// Current UTC time as RFC 3339 with "+00:00"; fraction only when non-zero
// (3, 6 or 9 digits, the shortest exact form).
std::string now_rfc3339();
std::string format_rfc3339(const timespec& ts);
uint64_t timespec_to_ms(const timespec& ts);
timespec wall_now();
}  // namespace tavik

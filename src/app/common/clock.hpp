#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "common/result.hpp"

namespace tavik {
// The wall clock as read, or the OS error text when it cannot be read (with a
// 32-bit time clock_gettime fails with EOVERFLOW from 2038-01-19 03:14:08 on).
// An unknown time is never taken for 1970: whatever decides on the time (a
// code's step, a file's expiry) reads it here and refuses without it. The
// first failure after a good read says so once on standard error.
Result<timespec> read_wall_clock();
// Where read_wall_clock reads: clock_gettime(CLOCK_REALTIME) unless a test
// sets a source of its own (0, or -1 with errno set, as clock_gettime).
// nullptr puts the system's back.
using WallClockSource = int (*)(timespec*);
void set_wall_clock_source(WallClockSource source);
// Whole seconds since 1970 (negative before), or the error as above.
Result<int64_t> wall_clock_secs();
// Milliseconds of the monotonic clock, or the OS error text.
Result<uint64_t> monotonic_ms();
// Wall clock for values that only show a time; 0 when the clock reads before
// 1970 or cannot be read.
uint64_t now_secs();
uint64_t now_ms();
// Current UTC time as RFC 3339 with "+00:00"; fraction only when non-zero
// (3, 6 or 9 digits, the shortest exact form).
std::string now_rfc3339();
std::string format_rfc3339(const timespec& ts);
uint64_t timespec_to_ms(const timespec& ts);
// The wall clock; {0, 0} when it cannot be read.
timespec wall_now();
}  // namespace tavik

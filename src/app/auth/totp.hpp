#pragma once
// TOTP second factor (RFC 6238, HMAC-SHA1, 30 s steps, six digits).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "user/user_store.hpp"

namespace tavik {

// A larger stored skew is taken as this many steps.
inline constexpr uint32_t kTotpMaxSkew = 10;

// The code of one time step for a raw key (RFC 4226 dynamic truncation).
std::string totp_code(std::string_view key, uint64_t counter);

// The user exists, has a TOTP record that is enabled and holds a secret.
bool user_requires_totp(const UserStore& users, std::string_view username);

// Wrong codes are throttled per account: from the 5th wrong six-digit code in a
// row, each one locks the account's codes for 30 s, doubling with every further
// one up to 15 min; while locked every code is refused unchecked. An accepted
// code clears the count. Other accounts are not touched. The lock is timed on
// the monotonic clock, so setting the wall clock neither lengthens nor ends it.
inline constexpr uint32_t kTotpFreeFailures = 4;
inline constexpr int64_t kTotpFirstLockSecs = 30;
inline constexpr int64_t kTotpMaxLockSecs = 900;

// The clocks a check reads; either may be unreadable.
struct TotpTime {
    std::optional<int64_t> unix_secs;  // the wall clock: which step is now
    std::optional<uint64_t> mono_ms;   // the monotonic clock: how long the lock lasts
};

// Checks a code against the user's secret within +-skew steps around unix_secs
// (seconds since 1970, 64 bits: the steps go on past 2038). Without a time (the
// wall clock cannot be read, or reads before 1970, or the monotonic clock
// cannot be read) every code is refused, and none counts as wrong.
// A step once accepted for an account (and every earlier one) is not accepted
// again for the same secret while it lies within the window of now, so an
// observed code cannot be replayed; a refused replay does not count as a wrong
// code. A step accepted under a clock that ran ahead refuses no code once the
// clock is set back.
bool verify_totp(UserStore& users, std::string_view username, std::string_view code,
                 const TotpTime& now);

}  // namespace tavik

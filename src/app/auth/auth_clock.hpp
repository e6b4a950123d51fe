#pragma once
// The two clocks the authentication code reads: a monotonic one for session and
// de-duplication ages, the wall clock for session files and TOTP. Either may
// fail to be read; the callers then refuse what depends on it rather than take
// the time for 0. Tests advance their own.
#include <cstdint>

#include "common/result.hpp"

namespace tavik {

class AuthClock {
public:
    virtual ~AuthClock() = default;
    virtual Result<uint64_t> mono_ms() const = 0;
    // Seconds since 1970; negative when the clock reads earlier.
    virtual Result<int64_t> unix_secs() const = 0;
};

const AuthClock& system_auth_clock();

}  // namespace tavik

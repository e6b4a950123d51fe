#pragma once
// The authentication code's two clocks standing still at a chosen instant:
// monotonic milliseconds and wall seconds (2026-01-01 by default).
#include <cstdint>
#include <utility>

#include "auth/auth_clock.hpp"

namespace fuzz_support {

// Readings in whatever form the clock interface gives them.
struct FixedAuthClock final : tavik::AuthClock {
    uint64_t mono = 5000;
    int64_t unix = 1767225600;
    auto mono_ms() const -> decltype(std::declval<const tavik::AuthClock&>().mono_ms()) override { return mono; }
    auto unix_secs() const -> decltype(std::declval<const tavik::AuthClock&>().unix_secs()) override { return unix; }
};

}  // namespace fuzz_support

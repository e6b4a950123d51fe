#pragma once
// Durations from settings and peers, saturated instead of wrapping: the cap of
// 100 years lies far from the limits of a clock's 64-bit nanoseconds, so an
// instant plus such a duration never overflows, and no real setting reaches it.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tavik {

inline constexpr uint64_t kMaxDurationSecs = 100ull * 366 * 24 * 3600;

inline std::chrono::milliseconds saturating_ms(uint64_t ms) {
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMaxDurationSecs * 1000)));
}

inline std::chrono::seconds saturating_secs(uint64_t secs) {
    return std::chrono::seconds(static_cast<int64_t>(std::min(secs, kMaxDurationSecs)));
}

}  // namespace tavik

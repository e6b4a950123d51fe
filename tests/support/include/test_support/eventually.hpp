#pragma once
// Waits for a condition another thread brings about: a counter, a state, a
// logged line. Bounded, so a fault shows as a failed check instead of a hang;
// the bound is far above what any loaded run needs, so a slow machine never
// fails a check that a fast one passes.
#include <chrono>
#include <thread>

namespace tavik::test_support {

inline constexpr std::chrono::milliseconds kEventuallyLimit{10000};
inline constexpr std::chrono::milliseconds kEventuallyStep{2};

template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kEventuallyStep);
    }
}

}  // namespace tavik::test_support

#pragma once
// A steady clock that moves only when the test moves it. Reading it from other
// threads (a worker under test) is safe.
#include <atomic>
#include <chrono>
#include <functional>

namespace tavik::test_support {

class FakeClock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    // Far from the clock's epoch, so code that subtracts an interval from now
    // never goes below it.
    static constexpr time_point kStart = time_point{} + std::chrono::hours(1000);

    explicit FakeClock(time_point start = kStart) : ticks_(start.time_since_epoch().count()) {}
    // A copy shows the same time, then moves on its own.
    FakeClock(const FakeClock& other) : ticks_(other.ticks_.load(std::memory_order_acquire)) {}
    FakeClock& operator=(const FakeClock& other) {
        ticks_.store(other.ticks_.load(std::memory_order_acquire), std::memory_order_release);
        return *this;
    }

    time_point now() const { return time_point(duration(ticks_.load(std::memory_order_acquire))); }
    void advance(duration d) { ticks_.fetch_add(d.count(), std::memory_order_acq_rel); }
    FakeClock& operator+=(duration d) {
        advance(d);
        return *this;
    }
    void set(time_point t) { ticks_.store(t.time_since_epoch().count(), std::memory_order_release); }
    // Time since the clock's epoch, for seams that count milliseconds.
    template <class D = std::chrono::milliseconds>
    D since_epoch() const {
        return std::chrono::duration_cast<D>(now().time_since_epoch());
    }
    // now() as a callable, for seams that take one; lives as long as the clock.
    std::function<time_point()> source() const {
        return [this] { return now(); };
    }

private:
    std::atomic<duration::rep> ticks_;
};

}  // namespace tavik::test_support

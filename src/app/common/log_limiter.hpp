#pragma once
// Lets at most a fixed number of log entries through per time window and counts
// the rest, so whoever can make us report something cannot flood the console.
// The caller passes the time, so a test drives it with a clock of its own.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tavik {

class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    LogLimiter(std::uint32_t per_window, Clock::duration window) : per_window_(per_window), window_(window) {}

    struct Verdict {
        bool print = false;
        // Entries refused in the window that has just ended: worth one line of
        // their own, before this entry's.
        std::uint64_t left_out = 0;
    };

    // One entry at `now`; a refused one is counted.
    Verdict admit(Clock::time_point now) {
        Verdict v;
        if (!open_ || now - window_start_ >= window_) {
            v.left_out = left_out_;
            left_out_ = 0;
            used_ = 0;
            window_start_ = now;
            open_ = true;
        }
        if (used_ < per_window_) {
            ++used_;
            v.print = true;
        } else {
            ++left_out_;
        }
        return v;
    }

    // admit() for a caller that prints: `left_out` is told the count of the
    // window that has just ended (its line goes before this entry's); true
    // when this entry may be printed.
    template <class LeftOut>
    bool admit(Clock::time_point now, LeftOut&& left_out) {
        const Verdict v = admit(now);
        if (v.left_out != 0) left_out(v.left_out);
        return v.print;
    }

    // The entries refused in a window that has ended by `now` (0 while it runs,
    // or when none were): what a quiet spell after a flood still has to report.
    std::uint64_t flush(Clock::time_point now) {
        if (left_out_ == 0 || now - window_start_ < window_) return 0;
        const std::uint64_t n = left_out_;
        left_out_ = 0;
        return n;
    }

private:
    std::uint32_t per_window_;
    Clock::duration window_;
    Clock::time_point window_start_{};
    bool open_ = false;
    std::uint32_t used_ = 0;
    std::uint64_t left_out_ = 0;
};

// One kind of log entry through a limiter of its own: the entries it lets
// through are written, and the first one after a window that refused some is
// preceded by one entry with their count. Any thread.
class LimitedLog {
public:
    explicit LimitedLog(LogLimiter limiter) : limiter_(limiter) {}

    // `entry()` writes the entry; `left_out(count)` the count of those left out.
    template <class Entry, class LeftOut>
    void write(Entry&& entry, LeftOut&& left_out, LogLimiter::Clock::time_point now = LogLimiter::Clock::now()) {
        std::lock_guard lock(mutex_);
        if (limiter_.admit(now, std::forward<LeftOut>(left_out))) entry();
    }

private:
    std::mutex mutex_;
    LogLimiter limiter_;
};

}  // namespace tavik

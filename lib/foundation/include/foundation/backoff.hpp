#pragma once
// The pause before the next attempt after failures in a row: growing by a
// factor up to a cap (accepts, reconnects), or a list of pauses in turn (HTTP
// retries, SMS retries), the last one repeated or the list ending the
// attempts. reset() after a success starts over.
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <vector>

namespace tavik {

class Backoff {
public:
    using Delay = std::chrono::milliseconds;

    // first, first*factor, first*factor^2, ... never above `longest`.
    static Backoff growing(Delay first, unsigned factor, Delay longest);
    // The pauses in turn; after the last, the last again when `repeat_last`,
    // else nothing (no further attempt).
    static Backoff steps(std::initializer_list<Delay> pauses, bool repeat_last = true);

    // The pause before the next attempt, counting this failure; nothing when
    // the attempts are used up.
    std::optional<Delay> next();
    // The pause next() gives after `index` counted failures (0: the first
    // pause), without counting; for retry rules kept as a function of the
    // attempt's number.
    std::optional<Delay> pause(std::size_t index) const;
    // Failures counted since the start or the last reset.
    std::size_t failures() const { return failures_; }
    void reset() { failures_ = 0; }

private:
    Backoff() = default;
    bool growing_ = false;
    std::vector<Delay> steps_;
    bool repeat_last_ = true;
    Delay first_{0};
    unsigned factor_ = 2;
    Delay longest_{0};
    std::size_t failures_ = 0;
};

}  // namespace tavik

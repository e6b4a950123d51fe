#include "foundation/backoff.hpp"

#include <algorithm>

namespace tavik {

Backoff Backoff::growing(Delay first, unsigned factor, Delay longest) {
    Backoff b;
    b.growing_ = true;
    b.first_ = first;
    b.factor_ = std::max(factor, 1u);
    b.longest_ = std::max(first, longest);
    return b;
}

Backoff Backoff::steps(std::initializer_list<Delay> pauses, bool repeat_last) {
    Backoff b;
    b.steps_.assign(pauses.begin(), pauses.end());
    b.repeat_last_ = repeat_last;
    return b;
}

std::optional<Backoff::Delay> Backoff::next() {
    std::optional<Delay> next = pause(failures_);
    if (next) ++failures_;
    return next;
}

std::optional<Backoff::Delay> Backoff::pause(std::size_t index) const {
    if (!growing_) {
        if (steps_.empty() || (index >= steps_.size() && !repeat_last_)) return std::nullopt;
        return steps_[std::min(index, steps_.size() - 1)];
    }
    Delay pause = first_;
    // Multiplied step by step, stopping at the cap (or at nothing, which never
    // grows), so no count of failures overflows or takes long.
    for (std::size_t i = 0; i < index && pause < longest_ && pause > Delay::zero() && factor_ > 1; ++i)
        pause = std::min(pause * factor_, longest_);
    return pause;
}

}  // namespace tavik

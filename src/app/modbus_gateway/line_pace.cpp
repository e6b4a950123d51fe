#include "modbus_gateway/line_pace.hpp"

#include <algorithm>

namespace tavik::modbus {

LinePace::LinePace(std::chrono::microseconds gap, std::chrono::milliseconds timeout, Clock::time_point opened)
    : gap_(gap), timeout_(timeout), last_end_(opened) {
    held_.fill(opened);
}

void LinePace::ended(uint8_t unit, bool timed_out, Clock::time_point at) {
    last_end_ = at;
    // No slave answers a broadcast: no answer to it can come late.
    if (timed_out && unit != kBroadcastUnit)
        held_[unit] = std::max(held_[unit], at + kTimeoutHoldOffTimeouts * timeout_);
}

LinePace::Clock::time_point LinePace::hold_until(uint8_t unit) const { return std::max(last_end_, held_[unit]); }

LinePace::Clock::time_point LinePace::earliest(uint8_t unit) const {
    return std::max(last_end_ + gap_, hold_until(unit));
}

}  // namespace tavik::modbus

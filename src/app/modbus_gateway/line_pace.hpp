#pragma once
// When the gateway's line may carry the next request. RTU answers carry no
// transaction identifier, so an answer that comes late, or twice, would pass
// for the next answer of the same unit and function. One from another unit or
// with another function is told apart by the transaction and thrown away
// (RtuTransaction::Foreign::Skip); the line itself keeps the gap before every
// request, counted again from every byte heard (RtuLink::settle); and after a
// unit's time-out the next request to that same unit waits for its late
// answer. Requests to other units go on meanwhile: a healthy unit never pays
// for a silent one. Pure bookkeeping on instants given by the caller.
#include <array>
#include <chrono>
#include <cstdint>

namespace tavik::modbus {

// After a unit's time-out, its next request waits this many response
// time-outs from the end of the transaction that timed out: an answer late by
// up to that much is thrown away, never taken for the next one.
inline constexpr int kTimeoutHoldOffTimeouts = 1;
// The unit of a broadcast, which no slave answers: its time-out holds nothing back.
inline constexpr uint8_t kBroadcastUnit = 0;

class LinePace {
public:
    using Clock = std::chrono::steady_clock;

    // `gap`: the line's quiet time before every request, max(t3.5, pollingDelay).
    LinePace(std::chrono::microseconds gap, std::chrono::milliseconds timeout, Clock::time_point opened);

    // A transaction with `unit` ended at `at`.
    void ended(uint8_t unit, bool timed_out, Clock::time_point at);

    // The end of the last transaction (or the opening of the line).
    Clock::time_point last_end() const { return last_end_; }
    // Until when the line is held for `unit` whatever it hears: the end of the
    // last transaction, or later while that unit's late answer may still come.
    Clock::time_point hold_until(uint8_t unit) const;
    // The earliest a request to `unit` may go on a line that stays quiet: where
    // RtuLink::settle, given last_end(), hold_until() and the gap, lets it go.
    Clock::time_point earliest(uint8_t unit) const;
    std::chrono::microseconds gap() const { return gap_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    std::chrono::microseconds gap_;
    std::chrono::milliseconds timeout_;
    Clock::time_point last_end_;
    std::array<Clock::time_point, 256> held_{};
};

}  // namespace tavik::modbus

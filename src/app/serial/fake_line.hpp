#pragma once
// The serial line of tests: bytes arrive at scripted instants of a simulated
// clock, and a device simulation answers each write through on_write. A read
// that finds nothing within its timeout advances the clock by the whole
// timeout; a read that finds bytes advances it to their arrival.
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "serial/serial_line.hpp"

namespace tavik::serial {

class FakeSerialLine final : public SerialLine {
public:
    LineInstant clock = LineInstant{} + std::chrono::hours(1);
    std::vector<LineDuration> sleeps;
    std::vector<std::vector<uint8_t>> written;
    std::size_t discards = 0;
    // Called after each write is recorded: the simulated device answers with arrive().
    std::function<void(std::span<const uint8_t> bytes)> on_write;
    // When set, every read (fail_reads) or write (fail_writes) fails with it.
    std::optional<SerialError> fail_reads;
    std::optional<SerialError> fail_writes;

    // `bytes` arrive `after` from now, behind whatever is still to arrive.
    void arrive(std::span<const uint8_t> bytes, LineDuration after = LineDuration::zero()) {
        LineInstant at = clock + after;
        if (!incoming_.empty()) at = std::max(at, incoming_.back().first);
        for (uint8_t b : bytes) incoming_.emplace_back(at, b);
    }
    void arrive(std::initializer_list<uint8_t> bytes, LineDuration after = LineDuration::zero()) {
        const std::vector<uint8_t> v(bytes);
        arrive(std::span<const uint8_t>(v), after);
    }
    // Bytes still to be read, arrived or not.
    std::size_t pending() const { return incoming_.size(); }

    LineInstant now() override { return clock; }
    void sleep_for(LineDuration d) override {
        sleeps.push_back(d);
        clock += d;
    }
    Result<std::size_t, SerialError> read(std::span<uint8_t> buffer, LineDuration timeout) override {
        if (fail_reads) return Err{*fail_reads};
        if (incoming_.empty() || incoming_.front().first > clock + timeout) {
            clock += timeout;
            return Err{SerialError{SerialErrorKind::TimedOut, 0, "Operation timed out"}};
        }
        clock = std::max(clock, incoming_.front().first);
        std::size_t n = 0;
        while (n < buffer.size() && !incoming_.empty() && incoming_.front().first <= clock) {
            buffer[n++] = incoming_.front().second;
            incoming_.pop_front();
        }
        return n;
    }
    using SerialLine::write;
    // Never short of room: the timeout is not used.
    Result<void, SerialError> write(std::span<const uint8_t> bytes, LineDuration /*timeout*/) override {
        if (fail_writes) return Err{*fail_writes};
        written.emplace_back(bytes.begin(), bytes.end());
        if (on_write) on_write(bytes);
        return {};
    }
    void discard_input() override {
        ++discards;
        while (!incoming_.empty() && incoming_.front().first <= clock) incoming_.pop_front();
    }

private:
    std::deque<std::pair<LineInstant, uint8_t>> incoming_;
};

}  // namespace tavik::serial

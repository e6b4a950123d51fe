#pragma once
// What a device exchange needs of its serial line and of time: the one seam
// between a bus or radio protocol and the port. Production wraps a SerialPort
// and the steady clock (port_line); tests use FakeSerialLine (fake_line.hpp),
// which answers on a simulated clock. A line belongs to one thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.hpp"
#include "serial/serial_port.hpp"

namespace tavik::serial {

using LineInstant = std::chrono::steady_clock::time_point;
using LineDuration = std::chrono::nanoseconds;

class SerialLine {
public:
    virtual ~SerialLine() = default;
    virtual LineInstant now() = 0;
    virtual void sleep_for(LineDuration d) = 0;
    // At least one byte, or TimedOut after the timeout, or the port's error.
    virtual Result<std::size_t, SerialError> read(std::span<uint8_t> buffer, LineDuration timeout) = 0;
    // Every byte, or TimedOut when the driver found no room for them in time.
    virtual Result<void, SerialError> write(std::span<const uint8_t> bytes, LineDuration timeout) = 0;
    Result<void, SerialError> write(std::span<const uint8_t> bytes) {
        return write(bytes, std::chrono::milliseconds(write_timeout_ms));
    }
    // Drops whatever was received and not read; failures are not reported.
    virtual void discard_input() = 0;
    // The descriptor a device worker waits on for input; -1 when there is none.
    virtual int descriptor() const { return -1; }

    // read with a deadline in place of a timeout (a deadline passed: one look).
    Result<std::size_t, SerialError> read_until(std::span<uint8_t> buffer, LineInstant deadline) {
        const LineInstant at = now();
        return read(buffer, deadline > at ? LineDuration(deadline - at) : LineDuration::zero());
    }
};

struct PortLineOptions {
    // Waits after each write until the driver has sent every byte (tcdrain).
    bool drain_after_write = false;
    // No read waits less than this (a module that answers within a byte time).
    std::chrono::milliseconds shortest_read{0};
};

// A read's or a write's timeout is rounded up to whole milliseconds, so neither
// gives up before the time asked for.
std::unique_ptr<SerialLine> port_line(SerialPort port, PortLineOptions options = {});

}  // namespace tavik::serial

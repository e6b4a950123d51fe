#pragma once
// The wired M-Bus line of one channel: sending after the quiet gap, receiving
// exactly one reply within a window, the line-quiet wait and the reset before a
// scan step. Owned and used by one channel thread only; every call blocks it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "mbus/frame.hpp"
#include "serial/serial_port.hpp"

namespace tavik::mbus {

using Instant = std::chrono::steady_clock::time_point;

// What the transport needs of a line and a clock; production wraps a serial
// port and the steady clock, tests a simulated bus on a simulated clock.
class MbusLine {
public:
    virtual ~MbusLine() = default;
    virtual Instant now() = 0;
    virtual void sleep_for(Duration d) = 0;
    // At least one byte, or TimedOut after the timeout, or the port's error.
    virtual Result<std::size_t, serial::SerialError> read(std::span<uint8_t> buffer, Duration timeout) = 0;
    virtual Result<void, serial::SerialError> write(std::span<const uint8_t> bytes) = 0;
    // Drops whatever was received and not read; failures are not reported.
    virtual void discard_input() = 0;
};

std::unique_ptr<MbusLine> mbus_serial_line(serial::SerialPort port);

struct MbusTransport {
    std::unique_ptr<MbusLine> port;
    Duration byte_time{};
    Duration quiet_gap{};
    std::optional<Instant> last_rx;
    bool wire_log = false;
    // Where console lines go; empty: standard output.
    std::function<void(std::string_view)> out;
};

MbusTransport mbus_make_transport(std::unique_ptr<MbusLine> line, uint32_t baud);

struct MbusRxError {
    enum class Kind : uint8_t { TimedOut, InvalidData, Port };
    Kind kind = Kind::TimedOut;
    std::string text;  // InvalidData: the text; Port: the port's own text
    bool timed_out() const { return kind == Kind::TimedOut; }
};

using MbusRxResult = Result<Bytes, MbusRxError>;

Result<void, serial::SerialError> mbus_line_send(MbusTransport& t, std::span<const uint8_t> bytes);
MbusRxResult mbus_line_receive(MbusTransport& t, Duration window);
// SND_NKE to the address and one discarded receive; reports nothing.
void mbus_snd_nke(MbusTransport& t, uint8_t address, Duration window);
// SND_NKE to 0xFD, one discarded receive, then a quiet line.
Status mbus_scan_reset(MbusTransport& t, Duration window);
void mbus_wait_quiet(MbusTransport& t);

}  // namespace tavik::mbus

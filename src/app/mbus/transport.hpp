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

#include "common/device_env.hpp"
#include "common/result.hpp"
#include "mbus/frame.hpp"
#include "serial/serial_line.hpp"

namespace tavik::mbus {

using Instant = serial::LineInstant;

struct MbusTransport {
    std::unique_ptr<serial::SerialLine> port;
    Duration byte_time{};
    Duration quiet_gap{};
    std::optional<Instant> last_rx;
    bool wire_log = false;
    // Set by the first read or write that fails other than by timing out: the
    // port is gone (unplugged, hung up), and every later exchange fails at once
    // without touching it, until the channel opens the port again.
    std::optional<serial::SerialError> lost;
    // The model, console and log of the channel.
    DeviceEnv env;
};

// `env` empty (no print): the program's (mbus_device_env).
MbusTransport mbus_make_transport(std::unique_ptr<serial::SerialLine> line, uint32_t baud, DeviceEnv env = {});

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
// Until the line is silent; ends at once when the port is lost.
void mbus_wait_quiet(MbusTransport& t);
// One console line through the channel's environment.
void mbus_print(MbusTransport& t, std::string_view line);

}  // namespace tavik::mbus

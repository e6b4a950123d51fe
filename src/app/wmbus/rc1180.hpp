#pragma once
// The RC1180 radio module's serial command exchange: configuration mode (0x00
// and the '>' prompt), commands with prompts before and after their arguments,
// reading and writing the configuration memory, and the set-up that brings the
// module to the channel's radio mode. Used by one channel thread at a time;
// every call blocks that thread for at most a few seconds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "serial/serial_line.hpp"
#include "wmbus/telegram.hpp"

namespace tavik::wmbus {

using Instant = serial::LineInstant;
using Millis = std::chrono::milliseconds;

// The module's serial port as the exchange needs it: written bytes drained
// to the wire, no read shorter than a millisecond.
std::unique_ptr<serial::SerialLine> radio_serial_line(serial::SerialPort port);

struct RadioError {
    enum class Kind : uint8_t { Serial, NoAnswer, UnexpectedAnswer, NotKept, Differs };
    Kind kind = Kind::Serial;
    std::string what;  // Serial: the port's text; NoAnswer, UnexpectedAnswer: what was awaited; Differs: the setting
    uint8_t address = 0, read = 0, written = 0;  // NotKept
    std::string text() const;
    bool settings_failure() const { return kind == Kind::NotKept || kind == Kind::Differs; }
};

template <class T>
using RadioResult = Result<T, RadioError>;

struct RadioHandle {
    std::unique_ptr<serial::SerialLine> line;
    Bytes buffer;
    Instant last_rx{};
};

inline constexpr uint8_t kPrompt = '>';

RadioResult<std::size_t> rc1180_read_some(RadioHandle& h, uint8_t* buffer, std::size_t capacity, Millis timeout);
RadioResult<Bytes> rc1180_read_exact(RadioHandle& h, std::size_t n);
RadioResult<void> rc1180_expect_prompt(RadioHandle& h);
RadioResult<void> rc1180_write(RadioHandle& h, std::span<const uint8_t> bytes);
RadioResult<void> rc1180_drain(RadioHandle& h);
RadioResult<void> rc1180_enter_config(RadioHandle& h);
RadioResult<void> rc1180_exit_config(RadioHandle& h);
RadioResult<Bytes> rc1180_command(RadioHandle& h, uint8_t command, std::span<const uint8_t> args, std::size_t answer);
RadioResult<uint8_t> rc1180_read_setting(RadioHandle& h, uint8_t address);

struct RadioMode {
    const char* name;
    uint8_t value;  // MBUS_MODE
};
// Blanks trimmed, letter case ignored; S1, S2, T1, T2, C1, C2, T1+C1, T2+C1
// are compared in that order.
std::optional<RadioMode> radio_mode_by_name(std::string_view configured);

struct WantedSetting {
    const char* name;
    uint8_t address;
    uint8_t value;
};
std::vector<WantedSetting> rc1180_wanted_settings(uint8_t mode_value, bool cts);

// Configures the module and returns its text (from 0x61 on). When a setting
// differs and may_write is false, nothing is written and Differs is returned.
// `print` receives the "saved" console lines.
RadioResult<std::string> rc1180_setup(RadioHandle& h, const RadioMode& mode, bool cts, bool may_write,
                                      const std::function<void(const std::string&)>& print);

}  // namespace tavik::wmbus

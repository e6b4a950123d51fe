#pragma once
// The one serial-port layer of the program: every serial subsystem (Modbus RTU,
// gateways, M-Bus, wireless M-Bus, DALI, the 868 MHz receivers, the modem) opens,
// sets up, reads and writes its line through SerialPort. It only moves bytes;
// framing lives with each protocol.
//
// A SerialPort belongs to one thread at a time; it has no lock of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavik::serial {

enum class Parity : uint8_t { None, Even, Odd };

// JSON spellings, in declaration order.
inline constexpr std::array<std::string_view, 3> parity_spellings{"none", "even", "odd"};
std::string_view parity_spelling(Parity parity);
std::optional<Parity> parity_from_spelling(std::string_view text);

struct SerialSettings {
    uint32_t baud_rate = 9600;  // must not be 0
    uint8_t data_bits = 8;      // 5 to 8
    uint8_t stop_bits = 1;      // 1 or 2
    Parity parity = Parity::None;
    bool hardware_flow_control = false;  // RTS/CTS
    // TIOCEXCL: a second open of the device by another process fails with EBUSY
    // (privileged processes pass it anyway).
    bool exclusive = true;
};

// How the settings records turn their numbers into line settings: 5, 6 and 7
// select that character size, anything else (and absence) 8; 2 selects two stop
// bits, anything else one.
uint8_t data_bits_from_setting(std::optional<uint8_t> data_bits);
uint8_t stop_bits_from_setting(std::optional<uint8_t> stop_bits);
// The line settings of a settings record's numbers, without flow control.
SerialSettings settings_from_record(uint32_t baud_rate, uint8_t data_bits, uint8_t stop_bits, Parity parity);

enum class SerialErrorKind : uint8_t {
    Os,               // errnum holds the system's error number
    TimedOut,         // nothing arrived, or nothing could be sent, in the time given
    EndOfInput,       // the device hung up (read gave end of file)
    InvalidSettings,  // refused before touching the device
};

struct SerialError {
    SerialErrorKind kind = SerialErrorKind::Os;
    int errnum = 0;
    // Os: the system's text with its number, "No such file or directory (os error 2)";
    // TimedOut: "Operation timed out"; EndOfInput: "the port went away".
    std::string text;
};

// What the device reports back after set-up (a driver may adjust a request);
// a field that cannot be read back is absent.
struct SerialReadBack {
    std::optional<uint32_t> baud_rate;
    std::optional<uint8_t> data_bits;
    std::optional<uint8_t> stop_bits;
    std::optional<Parity> parity;
};

// How long a write waits in all for room in the driver's buffer unless told otherwise.
inline constexpr uint32_t write_timeout_ms = 5000;

class SerialPort {
public:
    SerialPort() = default;
    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();

    // Opens without becoming the controlling terminal and without waiting for
    // carrier, refuses a path that is not a terminal device (ENOTTY), sets raw
    // mode with the settings and discards whatever was pending in both directions.
    static Result<SerialPort, SerialError> open(const std::string& path,
                                                const SerialSettings& settings);

    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Changes the line settings of the open port.
    Result<void, SerialError> apply(const SerialSettings& settings);
    SerialReadBack read_back() const;

    // Waits at most timeout_ms for bytes and returns what has arrived (at least one
    // byte, at most buffer.size()). Nothing within the time is TimedOut; a hang-up
    // is EndOfInput. An empty buffer returns 0 at once.
    Result<std::size_t, SerialError> read_some(std::span<uint8_t> buffer, uint32_t timeout_ms);

    // Writes every byte, waiting at most timeout_ms in all for room in the
    // driver's buffer (a line held by CTS may stall). TimedOut when the time ran out.
    Result<void, SerialError> write_all(std::span<const uint8_t> bytes, uint32_t timeout_ms = write_timeout_ms);

    // Waits until the driver has sent everything written (tcdrain).
    Result<void, SerialError> drain();
    // Discards bytes received and not yet read (tcflush TCIFLUSH).
    Result<void, SerialError> flush_input();

    // The descriptor stays non-blocking, so an asynchronous runtime may watch it.
    int native_handle() const { return fd_; }
    // Gives the descriptor away (to an asynchronous stream); the port is then closed.
    int release();
    void close();

private:
    SerialPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace tavik::serial

#pragma once
// The command channel to the cellular modem's AT port: open, write, and read an
// answer line by line up to its final result code, offering every line on the
// way to the caller's unsolicited-line handler. One session owns the port and
// issues one command at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "foundation/ascii.hpp"
#include "serial/serial_line.hpp"

namespace tavik::modem {

inline constexpr const char* kModemDevice = "/dev/modemUser";  // through sys_path
inline constexpr uint32_t kModemBaud = 115200;
inline constexpr std::size_t kReadBufferSize = 8192;
// The longest line kept, its line feed included: one that does not fit the read
// buffer is dropped whole, never handed on in pieces.
inline constexpr std::size_t kMaxLineBytes = kReadBufferSize;

using Clock = std::chrono::steady_clock;  // the clock of serial::SerialLine
using Duration = Clock::duration;

struct ModemError {
    enum class Kind : uint8_t {
        Timeout,
        Eof,
        OpenFailed,
        Message,
        NotRegistered,
        ReadFailed,
        WriteFailed,
        FlushFailed,
        Error,
    };
    Kind kind = Kind::Error;
    std::string detail;  // the library's or system's text, or the message itself

    static ModemError timeout() { return {Kind::Timeout, {}}; }
    static ModemError eof() { return {Kind::Eof, {}}; }
    static ModemError open_failed(std::string t) { return {Kind::OpenFailed, std::move(t)}; }
    static ModemError message(std::string t) { return {Kind::Message, std::move(t)}; }
    static ModemError not_registered() { return {Kind::NotRegistered, {}}; }
    static ModemError read_failed(std::string t) { return {Kind::ReadFailed, std::move(t)}; }
    static ModemError write_failed(std::string t) { return {Kind::WriteFailed, std::move(t)}; }
    static ModemError flush_failed(std::string t) { return {Kind::FlushFailed, std::move(t)}; }
    static ModemError error() { return {Kind::Error, {}}; }

    // The form every log line prints: "timeout", "open_failed: ...", the message...
    std::string text() const;
};

// The data lines of one command's answer, trimmed, without blanks, echo,
// consumed unsolicited lines and the final line.
using Answer = std::vector<std::string>;
// Takes one trimmed line; true when it was an unsolicited line and is consumed.
using UrcHandler = std::function<bool(std::string_view line)>;

// What a wait for a line ended with, when it did not fail.
enum class LineWait : uint8_t { Line, TimedOut };

class ModemPort {
public:
    // The line is the serial port in production (open_modem_port), a fake in tests.
    explicit ModemPort(std::unique_ptr<serial::SerialLine> line);

    // The line's clock: every deadline of a read is an instant of it (the steady
    // clock in production, a simulated one in tests).
    Clock::time_point now() const { return line_->now(); }
    // Reads one line (the bytes up to the next line feed, the line feed left out)
    // before the deadline. A part line stays buffered for the next call. End of
    // stream is Eof; a failing read or a line that is not UTF-8 is ReadFailed. A
    // line longer than kMaxLineBytes is skipped up to its line feed, counted and
    // printed, and the read goes on with the next line.
    Result<LineWait, ModemError> read_line(std::string& line, Clock::time_point deadline);
    // A whole line is buffered already: read_line returns it without reading.
    bool line_waiting() const;
    // Lines dropped for their length since the port was opened.
    uint64_t dropped_lines() const { return dropped_lines_; }
    // Where the line about a dropped line goes (nowhere when unset).
    void set_print(std::function<void(std::string_view)> print) { print_ = std::move(print); }
    // Reads bytes up to and including `stop` before the deadline.
    Result<std::string, ModemError> read_until(uint8_t stop, Clock::time_point deadline);
    Result<void, ModemError> write(std::span<const uint8_t> bytes);

    // What the session's worker waits on for input; -1 when the line has none.
    int descriptor() const { return line_->descriptor(); }

private:
    // Reads more bytes; TimedOut when none came before the deadline.
    Result<LineWait, ModemError> fill(Clock::time_point deadline);

    std::unique_ptr<serial::SerialLine> line_;
    std::vector<uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool skipping_ = false;  // inside a line too long to keep, until its line feed
    uint64_t dropped_lines_ = 0;
    std::function<void(std::string_view)> print_;
};

// Opens kModemDevice (through the root prefix) at 115200 baud, 8N1, no flow control.
Result<ModemPort, ModemError> open_modem_port();

Result<void, ModemError> write_raw(ModemPort& port, std::string_view bytes);

// Sends "<command>\r\n" and reads its answer; the limit covers the whole answer.
Result<Answer, ModemError> modem_command(ModemPort& port, std::string_view command, Duration limit,
                                         const UrcHandler& handler);
// Reads an answer without sending; `echo` (trimmed, when not empty) is the line
// dropped as the command's echo, compared ignoring ASCII case.
Result<Answer, ModemError> read_answer(ModemPort& port, std::string_view echo, Duration limit,
                                       const UrcHandler& handler);

// The answer's first line, or the message "missing_<name>".
Result<std::string, ModemError> first_line(const Answer& answer, std::string_view name);

// The rest of the line after the first matching prefix (case-sensitive), trimmed.
std::optional<std::string_view> strip_any_prefix(std::string_view line,
                                                 std::initializer_list<std::string_view> prefixes);

// Splits at every comma (quotes are not special); each field trimmed.
class Fields {
public:
    explicit Fields(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next_field();

private:
    std::string_view rest_;
    bool done_ = false;
};

// Text helpers shared by the answer parsers.
std::string to_upper_ascii(std::string_view text);
// Removes every double quote at the start and at the end.
std::string_view strip_quotes(std::string_view text);
// An optional sign ("+" or "-"), then decimal digits only.
std::optional<int32_t> parse_i32(std::string_view text);
// An optional "+", then decimal digits only.
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace tavik::modem

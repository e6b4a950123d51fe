#include "modem/port.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/sys_path.hpp"
#include "common/text.hpp"
#include "foundation/ascii.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"

namespace tavik::modem {

namespace {

bool is_final_error(std::string_view line) {
    return iequals(line, "ERROR") || line.starts_with("+CMS ERROR") ||
           line.starts_with("+CME ERROR");
}

}  // namespace

std::string ModemError::text() const {
    switch (kind) {
        case Kind::Timeout: return "timeout";
        case Kind::Eof: return "eof";
        case Kind::OpenFailed: return "open_failed: " + detail;
        case Kind::Message: return detail;
        case Kind::NotRegistered: return "not_registered";
        case Kind::ReadFailed: return "read_failed: " + detail;
        case Kind::WriteFailed: return "write_failed: " + detail;
        case Kind::FlushFailed: return "flush_failed: " + detail;
        case Kind::Error: return "error";
    }
    return "error";
}

ModemPort::ModemPort(std::unique_ptr<serial::SerialLine> line)
    : line_(std::move(line)), buffer_(kReadBufferSize) {}

Result<LineWait, ModemError> ModemPort::fill(Clock::time_point deadline) {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // A deadline already passed still takes what has come.
    const Duration left = std::max(deadline - line_->now(), Duration::zero());
    auto n = line_->read(std::span<uint8_t>(buffer_).subspan(end_), left);
    if (n) {
        end_ += *n;
        return LineWait::Line;
    }
    switch (n.error().kind) {
        case serial::SerialErrorKind::TimedOut: return LineWait::TimedOut;
        case serial::SerialErrorKind::EndOfInput: return Err{ModemError::eof()};
        // A pseudo-terminal whose other side went away reads EIO: the device is gone.
        default: return Err{ModemError::read_failed(n.error().text)};
    }
}

bool ModemPort::line_waiting() const {
    return std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(end_), uint8_t{'\n'}) !=
           buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
}

Result<LineWait, ModemError> ModemPort::read_line(std::string& line, Clock::time_point deadline) {
    for (;;) {
        auto* first = buffer_.data() + begin_;
        auto* last = buffer_.data() + end_;
        auto* nl = std::find(first, last, uint8_t{'\n'});
        if (nl != last) {
            const std::size_t len = static_cast<std::size_t>(nl - first);
            begin_ += len + 1;
            if (begin_ == end_) begin_ = end_ = 0;
            if (skipping_) {
                skipping_ = false;
                ++dropped_lines_;
                if (print_)
                    print_(fmt::format("[modem] dropped a line longer than {} bytes ({} dropped so far)\n",
                                       kMaxLineBytes, dropped_lines_));
                continue;
            }
            line.assign(reinterpret_cast<const char*>(first), len);
            if (!utf8_valid(line)) return Err{ModemError::read_failed("stream did not contain valid UTF-8")};
            return LineWait::Line;
        }
        // A full buffer without a line feed holds the start of a line too long to
        // keep: its bytes go, up to the line feed that ends it.
        if (skipping_ || (begin_ == 0 && end_ == buffer_.size())) {
            skipping_ = true;
            begin_ = end_ = 0;
        }
        auto r = fill(deadline);
        if (!r) return Err{r.error()};
        if (*r != LineWait::Line) return *r;
    }
}

Result<std::string, ModemError> ModemPort::read_until(uint8_t stop, Clock::time_point deadline) {
    std::string out;
    for (;;) {
        auto* first = buffer_.data() + begin_;
        auto* last = buffer_.data() + end_;
        auto* hit = std::find(first, last, stop);
        if (hit != last) {
            out.append(reinterpret_cast<const char*>(first), static_cast<std::size_t>(hit + 1 - first));
            begin_ += static_cast<std::size_t>(hit + 1 - first);
            if (begin_ == end_) begin_ = end_ = 0;
            return out;
        }
        // Keep what came so far (bounded by what the caller may see) and read on.
        if (out.size() < 2 * kReadBufferSize) out.append(reinterpret_cast<const char*>(first), end_ - begin_);
        begin_ = end_ = 0;
        auto r = fill(deadline);
        if (!r) return Err{r.error()};
        if (*r == LineWait::TimedOut) return Err{ModemError::timeout()};
    }
}

Result<void, ModemError> ModemPort::write(std::span<const uint8_t> bytes) {
    // No user-space buffer sits in front of the device, so a write that returned
    // has nothing left to flush.
    auto r = line_->write(bytes);
    if (!r) return Err{ModemError::write_failed(r.error().text)};
    return {};
}

Result<ModemPort, ModemError> open_modem_port() {
    serial::SerialSettings settings;
    settings.baud_rate = kModemBaud;
    auto port = serial::SerialPort::open(sys_path(kModemDevice), settings);
    if (!port) return Err{ModemError::open_failed(port.error().text)};
    return ModemPort(serial::port_line(std::move(*port)));
}

Result<void, ModemError> write_raw(ModemPort& port, std::string_view bytes) {
    return port.write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

Result<Answer, ModemError> modem_command(ModemPort& port, std::string_view command, Duration limit,
                                         const UrcHandler& handler) {
    std::string line(trim_ascii(command));
    line += "\r\n";
    if (auto w = write_raw(port, line); !w) return Err{w.error()};
    return read_answer(port, command, limit, handler);
}

Result<Answer, ModemError> read_answer(ModemPort& port, std::string_view echo, Duration limit,
                                       const UrcHandler& handler) {
    const auto deadline = port.now() + limit;
    const std::string_view echo_text = trim_ascii(echo);
    Answer answer;
    std::string raw;
    for (;;) {
        if (port.now() >= deadline) return Err{ModemError::timeout()};
        auto r = port.read_line(raw, deadline);
        if (!r) return Err{r.error()};
        if (*r != LineWait::Line) return Err{ModemError::timeout()};
        const std::string_view line = trim_ascii(raw);
        if (line.empty()) continue;
        if (!echo_text.empty() && iequals(line, echo_text)) continue;
        if (handler && handler(line)) continue;
        if (iequals(line, "OK")) return answer;
        if (is_final_error(line)) return Err{ModemError::error()};
        answer.emplace_back(line);
    }
}

Result<std::string, ModemError> first_line(const Answer& answer, std::string_view name) {
    if (answer.empty()) return Err{ModemError::message("missing_" + std::string(name))};
    return answer.front();
}

std::optional<std::string_view> strip_any_prefix(std::string_view line,
                                                 std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes)
        if (line.starts_with(prefix)) return trim_ascii(line.substr(prefix.size()));
    return std::nullopt;
}

std::optional<std::string_view> Fields::next_field() {
    if (done_) return std::nullopt;
    auto comma = rest_.find(',');
    std::string_view field = rest_.substr(0, comma);
    if (comma == std::string_view::npos) {
        done_ = true;
    } else {
        rest_.remove_prefix(comma + 1);
    }
    return trim_ascii(field);
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

std::optional<int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > int64_t{0x80000000}) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 0x7fffffff) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<uint32_t> parse_u32(std::string_view text) {
    const auto value = parse_unsigned(text, 0xFFFFFFFF);
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

}  // namespace tavik::modem

/*
 * Builds outgoing frames, derives waiting times from the baud rate and picks one frame out of
 * received bytes. On the receive side feed appends to buffer_ and judge inspects it from the first
 * start byte. When a frame of the announced length fails its checks, pending_ keeps the error text
 * and later feeds go straight to try_repair. Nothing clears buffer_ after a frame, so each reply
 * window needs a fresh assembler; window_end_error is for a window that ended without a frame.
 */
#include "mbus/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/duration.hpp"
#include "foundation/hex.hpp"

namespace tavik::mbus {

namespace {
// Accepts any setting of bits 4 and 5 around 0x08; try_repair uses it to reject a 68 that is
// followed by something else.
bool is_rsp_ud(uint8_t c) { return c == 0x08 || c == 0x18 || c == 0x28 || c == 0x38; }
}  // namespace

uint8_t mbus_checksum(std::span<const uint8_t> bytes) {
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    return sum;
}

Bytes mbus_short_frame(uint8_t c, uint8_t a) {
    return Bytes{kShortStart, c, a, static_cast<uint8_t>(c + a), kStop};
}

// L counts c and a as well as the data, so 4 data bytes give L = 6. Beyond 253 bytes the cast
// would wrap: 254 + 2 becomes 0.
Bytes mbus_long_frame(uint8_t c, uint8_t a, std::span<const uint8_t> data) {
    const auto l = static_cast<uint8_t>(data.size() + 2);
    Bytes out;
    out.reserve(data.size() + 8);
    out.insert(out.end(), {kLongStart, l, l, kLongStart, c, a});
    out.insert(out.end(), data.begin(), data.end());
    // Skips the four header bytes, and has to run before the stop byte is appended, which is not
    // part of the sum.
    out.push_back(mbus_checksum(std::span<const uint8_t>(out).subspan(4)));
    out.push_back(kStop);
    return out;
}

Result<Bytes> mbus_select_frame(std::string_view id_mask, std::optional<uint16_t> manufacturer) {
    uint8_t nibbles[8] = {};
    // Walks the whole mask before its length is checked, so a bad character is reported ahead of a
    // wrong length; the i < 8 tests keep longer masks inside the array.
    for (std::size_t i = 0; i < id_mask.size(); ++i) {
        const char ch = id_mask[i];
        if (ch >= '0' && ch <= '9') {
            if (i < 8) nibbles[i] = static_cast<uint8_t>(ch - '0');
        } else if (ch == 'F' || ch == 'f') {
            if (i < 8) nibbles[i] = 0x0F;
        } else {
            return err(fmt::format("invalid id mask: {}", id_mask));
        }
    }
    if (id_mask.size() != 8) return err(fmt::format("id mask must be 8 digits: {}", id_mask));
    const uint16_t man = manufacturer.value_or(0xFFFF);
    uint8_t data[9];
    data[0] = kCiSelect;
    // For "12345678", k = 0 packs nibbles 6 and 7 into 0x78 and k = 3 packs nibbles 0 and 1 into
    // 0x12.
    for (int k = 0; k < 4; ++k)  // least significant digit pair first
        data[1 + k] = static_cast<uint8_t>((nibbles[6 - 2 * k] << 4) | nibbles[7 - 2 * k]);
    data[5] = static_cast<uint8_t>(man & 0xFF);
    data[6] = static_cast<uint8_t>(man >> 8);
    data[7] = 0xFF;  // version: any
    data[8] = 0xFF;  // medium: any
    return mbus_long_frame(kSndUd, kNetworkAddress, data);
}

Duration mbus_bit_times(uint64_t n, uint32_t baud) {
    // Multiplying first keeps the fraction: 330 bits at 2400 baud give 137500 microseconds.
    const uint64_t micros = n * 1'000'000ull / baud;
    return std::chrono::microseconds(static_cast<int64_t>(micros));
}

Duration mbus_byte_time(uint32_t baud) {
    // Divides in nanoseconds, keeping digits that mbus_bit_times would cut: 4583333 ns at 2400
    // baud.
    return Duration(static_cast<int64_t>(11'000'000'000ull / baud));
}

MbusTiming mbus_timing(uint32_t baud, std::optional<uint64_t> response_timeout_ms) {
    using namespace std::chrono_literals;
    MbusTiming t;
    t.default_window = mbus_bit_times(330, baud) + 50ms + 500ms;
    t.response_window = response_timeout_ms ? saturating_ms(*response_timeout_ms) : t.default_window;
    // The 100 ms floor applies at 2400 baud, where 33 bits last 13.75 ms; at 300 baud the 110 ms
    // of bit time wins.
    t.quiet_gap = std::max<Duration>(mbus_bit_times(33, baud), 100ms);
    return t;
}

std::string mbus_hex_dump(std::span<const uint8_t> bytes) { return hex_join(bytes, " "); }

std::string mbus_hex_string(std::span<const uint8_t> bytes) { return hex_encode(bytes); }

MbusRxAssembler::Step MbusRxAssembler::feed(std::span<const uint8_t> chunk) {
    junk_.clear();
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    // A complete but invalid frame was already seen, so the buffer is not judged again; more bytes
    // can only help by making a repair possible.
    if (pending_) {
        Step s;
        if (try_repair()) s.state = State::Repaired;
        return s;
    }
    return judge();
}

MbusRxAssembler::Step MbusRxAssembler::judge() {
    Step step;
    const auto start = std::find_if(buffer_.begin(), buffer_.end(), [](uint8_t b) {
        return b == kShortStart || b == kLongStart || b == kSingleAck;
    });
    if (start == buffer_.end()) {
        if (!buffer_.empty()) {
            junk_seen_ = true;
            junk_.push_back({true, std::move(buffer_)});
            buffer_.clear();
        }
        return step;
    }
    if (start != buffer_.begin()) {
        junk_.push_back({false, Bytes(buffer_.begin(), start)});
        buffer_.erase(buffer_.begin(), start);
        junk_seen_ = true;
    }

    // Runs until the length is first known, so missing is set at most once. A lone 68 leaves it
    // open; with L = 0x1F the total is 31 + 6 = 37 bytes: four header bytes, the body, checksum
    // and stop.
    if (!length_known_) {
        std::optional<std::size_t> needed;
        if (buffer_[0] == kSingleAck) needed = 1;
        else if (buffer_[0] == kShortStart) needed = 5;
        else if (buffer_.size() >= 2) needed = std::size_t{buffer_[1]} + 6;
        if (needed) {
            length_known_ = true;
            if (buffer_.size() < *needed) step.missing = *needed - buffer_.size();
        }
    }

    switch (buffer_[0]) {
        case kSingleAck:
            frame_ = Bytes{kSingleAck};
            step.state = State::Frame;
            return step;
        case kShortStart: {
            if (buffer_.size() < 5) return step;
            if (buffer_[3] == static_cast<uint8_t>(buffer_[1] + buffer_[2]) && buffer_[4] == kStop) {
                // Takes just the five frame bytes; whatever follows them in the buffer is ignored.
                frame_.assign(buffer_.begin(), buffer_.begin() + 5);
                step.state = State::Frame;
                return step;
            }
            pending_ = "bad short frame: " + hex_list(std::span<const uint8_t>(buffer_).first(5));
            break;
        }
        // Only 68 gets here, since the search above leaves one of three start bytes in front. The
        // second L and second 68 are checked once all L + 6 bytes are in.
        default: {  // long frame
            if (buffer_.size() < 2) return step;
            const std::size_t l = buffer_[1];
            if (buffer_.size() < l + 6) return step;
            const auto body = std::span<const uint8_t>(buffer_).subspan(4, l);
            if (buffer_[2] == l && buffer_[3] == kLongStart && buffer_[l + 4] == mbus_checksum(body) &&
                buffer_[l + 5] == kStop) {
                frame_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(l + 6));
                step.state = State::Frame;
                return step;
            }
            pending_ = "bad long frame: " + hex_list(std::span<const uint8_t>(buffer_).first(l + 6));
            break;
        }
    }
    // Reached only after a failed check. With the first "68 L L" lost, the body's 68 is read as
    // the start and C as L, so C = 0x08 fails after 14 bytes and the repair begins.
    if (try_repair()) step.state = State::Repaired;
    return step;
}

// A reply whose "68 L L" was lost or garbled still carries "68 C A ... CS 16":
// rebuild the frame when the checksum proves which 68 starts the body.
bool MbusRxAssembler::try_repair() {
    const std::size_t len = buffer_.size();
    // The frame must end exactly at the buffer's end; otherwise a later chunk may complete it. The
    // minimum of 8 also keeps the unsigned subtraction below from wrapping.
    if (len < 8 || buffer_[len - 1] != kStop) return false;
    const uint8_t cs = buffer_[len - 2];
    for (std::size_t p = 0; len - 3 - p > 2; ++p) {
        // Body length if the 68 at p precedes C: what remains without that 68, the checksum and
        // the stop byte. A buffer of 89 bytes gives 86 at p = 0.
        const std::size_t n = len - 3 - p;
        if (buffer_[p] != kLongStart || !is_rsp_ud(buffer_[p + 1]) || n > 252) continue;
        const auto body = std::span<const uint8_t>(buffer_).subspan(p + 1, n);
        if (mbus_checksum(body) != cs) continue;
        const auto l = static_cast<uint8_t>(n);
        frame_.clear();
        frame_.insert(frame_.end(), {kLongStart, l, l, kLongStart});
        frame_.insert(frame_.end(), body.begin(), body.end());
        frame_.push_back(cs);
        frame_.push_back(kStop);
        return true;
    }
    return false;
}

// pending_ goes first because the failed bytes are still in buffer_ and would otherwise be
// reported as incomplete.
std::optional<std::string> MbusRxAssembler::window_end_error() const {
    if (pending_) return pending_;
    if (buffer_.empty()) {
        if (junk_seen_) return std::string("only junk bytes in this window");
        return std::nullopt;
    }
    return "incomplete frame at window end: " + hex_list(buffer_);
}

}  // namespace tavik::mbus

#pragma once
// Wired M-Bus link layer (FT1.2 frames) without any I/O: checksums, the frames
// the controller sends, the line timing of a baud rate, byte renderings, and
// the receive assembler that turns the bytes of one reply window into one frame
// or a verdict. The line transport (transport.hpp) feeds it and keeps the clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavik::mbus {

using Bytes = std::vector<uint8_t>;
using Duration = std::chrono::nanoseconds;

inline constexpr uint8_t kSingleAck = 0xE5;
inline constexpr uint8_t kShortStart = 0x10;
inline constexpr uint8_t kLongStart = 0x68;
inline constexpr uint8_t kStop = 0x16;

inline constexpr uint8_t kSndNke = 0x40;
inline constexpr uint8_t kReqUd2Fcb = 0x7B;  // frame count bit set
inline constexpr uint8_t kReqUd2 = 0x5B;     // frame count bit clear
inline constexpr uint8_t kSndUd = 0x53;
inline constexpr uint8_t kSndUdFcb = 0x73;
inline constexpr uint8_t kNetworkAddress = 0xFD;
inline constexpr uint8_t kCiSelect = 0x52;

// Longest user data a long frame can carry (L is one byte and counts C and A).
inline constexpr std::size_t kMaxLongData = 253;

uint8_t mbus_checksum(std::span<const uint8_t> bytes);
Bytes mbus_short_frame(uint8_t c, uint8_t a);
// data must stay within kMaxLongData bytes.
Bytes mbus_long_frame(uint8_t c, uint8_t a, std::span<const uint8_t> data);
// The secondary-address select frame for an 8-character id mask (digits, or
// F/f as a wildcard nibble); manufacturer absent is the wildcard 0xFFFF.
Result<Bytes> mbus_select_frame(std::string_view id_mask, std::optional<uint16_t> manufacturer);

struct MbusTiming {
    Duration response_window;
    Duration default_window;
    Duration quiet_gap;
};

// n bit times at the baud rate, truncated to whole microseconds. baud must not be 0.
Duration mbus_bit_times(uint64_t n, uint32_t baud);
// One character on the line: 11 bit times (start, 8 data, parity, stop).
Duration mbus_byte_time(uint32_t baud);
// baud must not be 0 (the settings refuse it).
MbusTiming mbus_timing(uint32_t baud, std::optional<uint64_t> response_timeout_ms);

// "10 40 FD 3D 16": the wire log's rendering.
std::string mbus_hex_dump(std::span<const uint8_t> bytes);
// "0A1B": uppercase pairs without separator.
std::string mbus_hex_string(std::span<const uint8_t> bytes);

// The verdict on one receive window so far. The assembler is fed every chunk
// a read returns; it never looks at a clock.
class MbusRxAssembler {
public:
    enum class State : uint8_t {
        More,      // keep reading until the deadline
        Frame,     // frame() holds a valid frame
        Repaired,  // frame() holds a long frame rebuilt from a damaged start
    };
    struct Step {
        State state = State::More;
        // Set on the one chunk in which the frame's length became known while
        // bytes were still missing: how many.
        std::optional<std::size_t> missing;
    };

    // Appends a chunk (not empty) and judges the buffer. junk() lists what was
    // skipped while judging it, for the wire log.
    Step feed(std::span<const uint8_t> chunk);

    const Bytes& frame() const { return frame_; }
    // Skipped junk of the last feed: each entry is either the whole buffer
    // ("skipping junk") or a prefix before a start byte ("skipping N junk byte(s)").
    struct Junk {
        bool whole_buffer;
        Bytes bytes;
    };
    const std::vector<Junk>& junk() const { return junk_; }

    // The invalid-data text at the end of the window, or nothing when the
    // window heard nothing at all (timed out).
    std::optional<std::string> window_end_error() const;

private:
    Step judge();
    bool try_repair();

    Bytes buffer_;
    Bytes frame_;
    std::vector<Junk> junk_;
    std::optional<std::string> pending_;
    bool junk_seen_ = false;
    bool length_known_ = false;
};

}  // namespace tavik::mbus

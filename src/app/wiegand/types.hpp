#pragma once
// Wiegand frames: falling edges of a reader's D0 (bit 0) and D1 (bit 1) lines,
// taken in time order, spell one frame. Everything here is pure; capturing the
// edges is the input watcher's business (gpio/korvel_input.cpp).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::wiegand {

inline constexpr unsigned kReaders = 4;
inline constexpr unsigned kMinBits = 4;
inline constexpr unsigned kMaxBits = 64;

// One falling edge: the kernel's time, the reader (input index / 2) and the bit
// (input index % 2).
struct Edge {
    uint64_t timestamp = 0;
    uint8_t reader = 0;
    uint8_t bit = 0;
};

struct WiegandEvent {
    std::optional<char> key;
    std::optional<uint32_t> facility;
    uint32_t card = 0;
    uint64_t timestamp = 0;  // UNIX ms of decoding
};

// "Key: {}, Timestamp: {}", "Facility: {}, Card: {}, Timestamp: {}" or "Card: {}, Timestamp: {}".
std::string to_text(const WiegandEvent& e);

// The edges in time order (equal times keep their order), dealt to the readers.
// Edges of a reader at or beyond handle_count / 2 are dropped.
std::array<std::vector<uint8_t>, kReaders> bits_by_reader(std::vector<Edge> edges, size_t handle_count);

// A reader's bits as a frame value, the first bit the most significant;
// nothing for fewer than 4 or more than 64 bits.
struct Frame {
    unsigned bits = 0;
    uint64_t value = 0;
};
std::optional<Frame> frame_from_bits(const std::vector<uint8_t>& bits);

// Decodes the 4-bit and 8-bit keypad forms and the 26-bit and 34-bit card forms;
// nothing for another length or a failed check.
std::optional<WiegandEvent> decode(const Frame& frame, uint64_t timestamp_ms);

// "0".."9", "*", "#", "A".."D" for key numbers 0..15.
char key_char(unsigned key);

// The object written to "/io/status/wiegand{n}": {"key":[{"k","t"}]} or {"card":[{"cn","fc","t"}]}.
nlohmann::json status_value(const WiegandEvent& e);

// The console line for a frame: "[gpio] Wiegand {}\n" or the "not decoded" line.
std::string console_line(const Frame& frame, const std::optional<WiegandEvent>& decoded);

}  // namespace tavik::wiegand

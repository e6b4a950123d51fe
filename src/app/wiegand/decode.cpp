#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "wiegand/types.hpp"

namespace tavik::wiegand {
namespace {

bool even_parity(uint64_t v) { return std::popcount(v) % 2 == 0; }
uint64_t bits(uint64_t v, unsigned low, unsigned count) { return (v >> low) & ((uint64_t{1} << count) - 1); }

}  // namespace

std::string to_text(const WiegandEvent& e) {
    if (e.key) return fmt::format("Key: {}, Timestamp: {}", *e.key, e.timestamp);
    if (e.facility) return fmt::format("Facility: {}, Card: {}, Timestamp: {}", *e.facility, e.card, e.timestamp);
    return fmt::format("Card: {}, Timestamp: {}", e.card, e.timestamp);
}

std::array<std::vector<uint8_t>, kReaders> bits_by_reader(std::vector<Edge> edges, size_t handle_count) {
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge& a, const Edge& b) { return a.timestamp < b.timestamp; });
    std::array<std::vector<uint8_t>, kReaders> out;
    const size_t readers = std::min<size_t>(handle_count / 2, kReaders);
    for (const auto& e : edges)
        if (e.reader < readers) out[e.reader].push_back(e.bit);
    return out;
}

std::optional<Frame> frame_from_bits(const std::vector<uint8_t>& list) {
    if (list.size() < kMinBits || list.size() > kMaxBits) return std::nullopt;
    Frame f;
    f.bits = static_cast<unsigned>(list.size());
    for (uint8_t b : list) f.value = (f.value << 1) | (b & 1u);
    return f;
}

char key_char(unsigned key) {
    static constexpr char kKeys[] = "0123456789*#ABCD";
    return kKeys[key & 15u];
}

std::optional<WiegandEvent> decode(const Frame& frame, uint64_t timestamp_ms) {
    WiegandEvent e;
    e.timestamp = timestamp_ms;
    const uint64_t v = frame.value;
    switch (frame.bits) {
        case 4:
            e.key = key_char(static_cast<unsigned>(bits(v, 0, 4)));
            return e;
        case 8:
            if (bits(v, 4, 4) != (~bits(v, 0, 4) & 0xFu)) return std::nullopt;
            e.key = key_char(static_cast<unsigned>(bits(v, 0, 4)));
            return e;
        case 26:
            if (!even_parity(bits(v, 13, 13)) || even_parity(bits(v, 0, 13))) return std::nullopt;
            e.facility = static_cast<uint32_t>(bits(v, 17, 8));
            e.card = static_cast<uint32_t>(bits(v, 1, 16));
            return e;
        case 34:
            if (!even_parity(bits(v, 17, 17)) || even_parity(bits(v, 0, 17))) return std::nullopt;
            e.facility = static_cast<uint32_t>(bits(v, 17, 16));
            e.card = static_cast<uint32_t>(bits(v, 1, 16));
            return e;
        default:
            return std::nullopt;
    }
}

nlohmann::json status_value(const WiegandEvent& e) {
    using nlohmann::json;
    if (e.key) return json{{"key", json::array({json{{"k", std::string(1, *e.key)}, {"t", e.timestamp}}})}};
    return json{{"card", json::array({json{{"cn", e.card}, {"fc", e.facility.value_or(0)}, {"t", e.timestamp}}})}};
}

std::string console_line(const Frame& frame, const std::optional<WiegandEvent>& decoded) {
    if (decoded) return fmt::format("[gpio] Wiegand {}\n", to_text(*decoded));
    return fmt::format("[gpio] Wiegand {} bits not decoded (unsupported format or bad parity): 0x{:X}\n", frame.bits,
                       frame.value);
}

}  // namespace tavik::wiegand

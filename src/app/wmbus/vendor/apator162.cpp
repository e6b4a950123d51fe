#include "wmbus/vendor/apator162.hpp"

#include <optional>

namespace tavik::wmbus {

namespace {

constexpr const char* kNotUnderstood = "this meter's own data layout was not understood";

// Bytes after the register code; none for a code that cannot be read.
std::optional<std::size_t> register_length(uint8_t code) {
    if (code >= 0x71 && code <= 0x7C) return 9 + 4 * std::size_t{static_cast<uint8_t>(code - 0x71)};
    if (code >= 0x80 && code <= 0x84) return 10;
    if (code >= 0xB6 && code <= 0xC7) return 3;
    if (code >= 0xAA && code <= 0xAD) return 2;
    switch (code) {
        case 0x00: return 4;
        case 0x01: return 3;
        case 0x10: return 4;
        case 0x11: return 2;
        case 0x40: return 6;
        case 0x41: return 2;
        case 0x42: return 4;
        case 0x43: return 2;
        case 0x44: return 3;
        case 0x85: return 11;
        case 0x86:
        case 0x87: return 10;
        case 0x88: return 11;
        case 0x8A: return 9;
        case 0x8B:
        case 0x8C: return 6;
        case 0x8E: return 7;
        case 0x8F: return 11;
        case 0xA0:
        case 0xA1: return 4;
        case 0xA2: return 1;
        case 0xA3: return 7;
        case 0xA4: return 4;
        case 0xA5: return 1;
        case 0xA6: return 3;
        case 0xA7:
        case 0xA8: return 2;
        case 0xA9: return 1;
        case 0xAF: return 1;
        case 0xB0: return 5;
        case 0xB1: return 8;
        case 0xB2: return 16;
        case 0xB3: return 8;
        case 0xB4: return 2;
        case 0xB5: return 16;
        case 0xD0:
        case 0xD3: return 3;
        case 0xF0: return 4;
        default: return std::nullopt;
    }
}

}  // namespace

bool is_apator162(const WmbusIdentity& id) {
    return id.manufacturer == "APA" && id.version == 5 && (id.device_type == 6 || id.device_type == 7);
}

Result<VendorReading> apator_decode(std::span<const uint8_t> payload) {
    std::size_t i = std::min(ci_header_length(payload), payload.size());
    while (i < payload.size() && payload[i] == 0x2F) ++i;
    if (payload.size() - i < 8) return err(kNotUnderstood);
    i += 8;
    while (i < payload.size()) {
        const uint8_t code = payload[i];
        const auto len = register_length(code);
        if (!len || *len > payload.size() - i - 1) return err(kNotUnderstood);
        if (code == 0x10) {
            const uint32_t raw = static_cast<uint32_t>(payload[i + 1]) | (static_cast<uint32_t>(payload[i + 2]) << 8) |
                                 (static_cast<uint32_t>(payload[i + 3]) << 16) |
                                 (static_cast<uint32_t>(payload[i + 4]) << 24);
            VendorReading r;
            r.values["volume"] = {{"unit", "m3"}, {"value", raw / 1000.0}};
            return r;
        }
        i += 1 + *len;
    }
    return err(kNotUnderstood);
}

}  // namespace tavik::wmbus

#include "dali/memory.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/hex.hpp"

namespace tavik::dali {

namespace {

bool all_equal(std::span<const uint8_t> bytes, uint8_t value) {
    return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

// Identifiers are absent when erased (all 0xFF) or never written (all 0x00).
bool identifier_absent(std::span<const uint8_t> bytes) { return all_equal(bytes, 0xFF) || all_equal(bytes, 0x00); }

// Versions are absent only when erased: 0.0 is a real version.
nlohmann::json version(uint8_t major, uint8_t minor) {
    if (major == 0xFF && minor == 0xFF) return nullptr;
    return fmt::format("{}.{}", major, minor);
}

}  // namespace

std::vector<std::pair<std::string, nlohmann::json>> dali_parse_bank0(std::span<const uint8_t> bytes) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    if (bytes.size() < 6) return out;
    const auto gtin_bytes = bytes.first(6);
    if (identifier_absent(gtin_bytes)) {
        out.emplace_back("gtin", nullptr);
    } else {
        uint64_t gtin = 0;
        for (uint8_t b : gtin_bytes) gtin = gtin << 8 | b;
        out.emplace_back("gtin", std::to_string(gtin));
    }
    if (bytes.size() < 8) return out;
    out.emplace_back("fwVersion", version(bytes[6], bytes[7]));
    if (bytes.size() < 16) return out;
    const auto serial_bytes = bytes.subspan(8, 8);
    if (identifier_absent(serial_bytes)) {
        out.emplace_back("serial", nullptr);
    } else {
        std::string serial;
        for (uint8_t b : serial_bytes) serial += hex_byte(b);
        out.emplace_back("serial", std::move(serial));
    }
    if (bytes.size() < 18) return out;
    out.emplace_back("hwVersion", version(bytes[16], bytes[17]));
    return out;
}

}  // namespace tavik::dali

#include "wmbus/crc.hpp"

#include <array>

namespace tavik::wmbus {

namespace {
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x3D65 : (r << 1));
        t[i] = r;
    }
    return t;
}
constexpr auto kTable = make_table();
}  // namespace

uint16_t crc_en13757_update(uint16_t reg, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) reg = static_cast<uint16_t>((reg << 8) ^ kTable[((reg >> 8) ^ b) & 0xFF]);
    return reg;
}

}  // namespace tavik::wmbus

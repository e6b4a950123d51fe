#include "foundation/crc16.hpp"

#include <array>

namespace tavik {

namespace {
constexpr std::array<std::uint16_t, 256> make_modbus_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        auto crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        table[i] = crc;
    }
    return table;
}
constexpr auto kModbusTable = make_modbus_table();

constexpr std::array<std::uint16_t, 256> make_en13757_table() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        auto r = static_cast<std::uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) r = static_cast<std::uint16_t>((r & 0x8000) ? (r << 1) ^ 0x3D65 : (r << 1));
        t[i] = r;
    }
    return t;
}
constexpr auto kEn13757Table = make_en13757_table();

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrc32Table = make_crc32_table();
}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kModbusTable[(crc ^ b) & 0xFF]);
    return crc;
}

std::uint16_t crc_en13757_update(std::uint16_t reg, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) reg = static_cast<std::uint16_t>((reg << 8) ^ kEn13757Table[((reg >> 8) ^ b) & 0xFF]);
    return reg;
}

std::uint32_t crc32_jamcrc(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = kCrc32Table[(c ^ b) & 0xFFu] ^ (c >> 8);
    return c;
}

}  // namespace tavik

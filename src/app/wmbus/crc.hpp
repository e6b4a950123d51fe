#pragma once
// CRC-16/EN-13757 (polynomial 0x3D65, initial value 0, no reflection, final
// XOR 0xFFFF): radio frames, link-layer payloads and compact-frame signatures.
#include <cstdint>
#include <span>

namespace tavik::wmbus {

// Continues a running CRC register (before the final XOR); start with 0.
uint16_t crc_en13757_update(uint16_t reg, std::span<const uint8_t> bytes);
inline uint16_t crc_en13757_final(uint16_t reg) { return static_cast<uint16_t>(reg ^ 0xFFFF); }
inline uint16_t crc_en13757(std::span<const uint8_t> bytes) {
    return crc_en13757_final(crc_en13757_update(0, bytes));
}

}  // namespace tavik::wmbus

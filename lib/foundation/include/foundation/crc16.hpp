#pragma once
// The checksums the buses carry, each a table-driven loop over bytes:
// - CRC-16/MODBUS (reflected polynomial 0x8005, written 0xA001; initial value
//   0xFFFF; no final XOR): the Modbus RTU frames and the DALI interface's own
//   frames. On the wire its low byte goes first.
// - CRC-16/EN-13757 (polynomial 0x3D65, initial value 0, no reflection, final
//   XOR 0xFFFF): wireless M-Bus radio frames, link-layer payloads and
//   compact-frame signatures.
// - CRC-32/JAMCRC (reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF,
//   no final XOR): the 868 MHz receivers' packets.
#include <cstdint>
#include <span>

namespace tavik {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

// Continues a running EN 13757 register (before the final XOR); start with 0.
std::uint16_t crc_en13757_update(std::uint16_t reg, std::span<const std::uint8_t> bytes);
inline std::uint16_t crc_en13757_final(std::uint16_t reg) { return static_cast<std::uint16_t>(reg ^ 0xFFFF); }
inline std::uint16_t crc_en13757(std::span<const std::uint8_t> bytes) {
    return crc_en13757_final(crc_en13757_update(0, bytes));
}

std::uint32_t crc32_jamcrc(std::span<const std::uint8_t> bytes);

}  // namespace tavik

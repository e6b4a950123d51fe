#pragma once
// CRC-16/MODBUS (reflected polynomial 0x8005, written 0xA001; initial value
// 0xFFFF; no final XOR): the Modbus RTU frames and the DALI interface's own
// frames. On the wire its low byte goes first.
#include <cstdint>
#include <span>

namespace tavik {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

}  // namespace tavik

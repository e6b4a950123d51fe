#pragma once
#include <cstdint>
#include <span>

namespace tavik::modbus {
// CRC-16/MODBUS: polynomial 0xA001 (reflected 0x8005), initial value 0xFFFF.
// On the wire its low byte goes first.
uint16_t crc16_modbus(std::span<const uint8_t> bytes);
}  // namespace tavik::modbus

#pragma once
// Modbus RTU framing (unit, PDU, CRC low byte first) and its line timing.
// No I/O: the serial layer moves bytes, these functions judge them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "modbus_core/frame_error.hpp"

namespace tavik::modbus {

// unit, PDU, CRC. Precondition: a PDU of 1..253 bytes (the builders keep to it); else a panic.
std::vector<uint8_t> build_rtu_frame(uint8_t unit, std::span<const uint8_t> pdu);

// The PDU inside a complete frame (without unit and CRC).
std::span<const uint8_t> rtu_pdu(std::span<const uint8_t> frame);

// Master side: judges the bytes received so far after sending a request with
// `function` to `unit`. The length is predicted from the function code (or its
// exception form: 5 bytes), the byte count of reads (5 + count, at most 250 data
// bytes, whole registers for 0x03/0x04), and 8 bytes for write echoes. The first
// byte must be the unit asked; a complete frame must carry a good CRC.
// Matching the PDU against the request is parse_response_pdu's part.
FrameVerdict check_rtu_response(std::span<const uint8_t> bytes, uint8_t unit, uint8_t function);

// Slave side (simulated devices): judges a request frame of one of the eight
// supported functions: 8 bytes for 0x01..0x06, 9 + byte count (at most 246) for
// 0x0F/0x10. Other functions cannot be framed and are refused.
FrameVerdict check_rtu_request(std::span<const uint8_t> bytes);

// Bits of one character for the frame gap: data bits, stop bits, and one for a
// parity bit; the start bit is not counted.
uint32_t character_bits(uint8_t data_bits, uint8_t stop_bits, bool parity_bit);

// The silent interval that ends a frame: 1750 µs above 19200 baud, else
// character bits × 3.5 character times (bits × 3,500,000 / baud µs, integer division).
// Precondition: baud > 0 (settings refuse 0); 0 is a panic.
std::chrono::microseconds rtu_t35(uint32_t baud, uint32_t character_bits);
// The longest pause inside a frame: 750 µs above 19200 baud, else bits × 1,500,000 / baud µs.
std::chrono::microseconds rtu_t15(uint32_t baud, uint32_t character_bits);

// The quiet time before each request on a line, for masters and gateways
// alike: the larger of t3.5 and the polling delay. Delays beyond about 35
// years count as that, short of overflowing the clock.
// Precondition: baud > 0.
std::chrono::microseconds rtu_request_pause(uint32_t baud, uint32_t character_bits, uint64_t polling_delay_ms);

}  // namespace tavik::modbus

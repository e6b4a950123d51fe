#pragma once
// Packets of the 868 MHz receivers (pure): checksum, header, measurement
// records, signal class and the status object of a sender.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "foundation/crc16.hpp"

namespace tavik::nrv868 {

inline constexpr size_t kBufferSize = 512;
inline constexpr size_t kMinPacket = 17;

enum class Reject : uint8_t { Short, BadStart, BadCrc, BadHeader };

struct Reading {
    uint32_t address = 0;  // 24-bit sender address
    uint8_t packet_id = 0;
    float rssi = 0;  // dBm, minus byte 1
    std::optional<float> temperature;
    std::optional<float> voltage;
    std::optional<float> battery_voltage;
    std::optional<float> version;
};

// Checks and decodes one packet, in the receiver's order: length, start byte,
// CRC, header.
Result<Reading, Reject> parse_packet(std::span<const uint8_t> packet);

// "very weak" ... "excellent", or "Invalid RSSI value" below -150 dBm.
std::string_view signal_class(float rssi);

// The object written to "/nrv868/status/{address}".
nlohmann::json status_value(const Reading& r, uint64_t updated_ms);

// Every byte as two upper-case hex digits and a space, then a newline.
std::string hex_dump(std::span<const uint8_t> bytes);

// The RSSI in its shortest decimal form (-71, -0).
std::string rssi_text(float rssi);

}  // namespace tavik::nrv868

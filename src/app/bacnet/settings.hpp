#pragma once
// The devices of "/bacnet/devices".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace tavik::bacnet {

struct BacnetDevice {
    std::string id;
    std::uint32_t device_id = 0;
    std::uint16_t source_network_number = 0;
    std::optional<std::string> source_address;
    std::uint16_t source_port = 0;
    std::optional<std::string> udp_ip;
};

// Dotted-decimal IPv4 only (no leading zeros, no shorthand forms).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text);

inline const char* ipv4_or_absent(const std::optional<std::string>& v) {
    return v && !parse_ipv4(*v) ? "an IPv4 address" : nullptr;
}

constexpr auto json_record(const BacnetDevice*) {
    using D = BacnetDevice;
    return json::record("BacnetDevice", json::field<&D::id>("id"), json::field<&D::device_id>("deviceId"),
                        json::field<&D::source_network_number>("sourceNetworkNumber"),
                        json::field<&D::source_address, ipv4_or_absent>("sourceAddress"),
                        json::field<&D::source_port>("sourcePort"),
                        json::field<&D::udp_ip, ipv4_or_absent>("udpIp"));
}

Result<std::vector<BacnetDevice>> read_devices(const json::Value& value);

}  // namespace tavik::bacnet

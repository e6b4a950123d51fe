#pragma once
// Apator water meters (manufacturer "APA", version 5, device type 6 or 7) send
// registers of their own after the transport header instead of standard
// records; only the volume register (0x10) is read, the others are skipped by
// their known lengths. Pure.
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "wmbus/telegram.hpp"

namespace tavik::wmbus {

struct VendorReading {
    nlohmann::json values = nlohmann::json::object();
    nlohmann::json raw = nlohmann::json::object();
};

bool is_apator162(const WmbusIdentity& id);
// payload starts at the CI field.
Result<VendorReading> apator_decode(std::span<const uint8_t> payload);

}  // namespace tavik::wmbus

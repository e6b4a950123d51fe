#pragma once
// Device information from memory bank 0 (GTIN, firmware version, serial number,
// hardware version), decoded from the bytes of locations 3 onwards.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::dali {

// Bytes of bank 0 from location 3 on (an unreadable location arrives as 0xFF);
// gives (gtin, fwVersion, serial, hwVersion) as far as the bytes reach, each
// null when its bytes hold no value.
std::vector<std::pair<std::string, nlohmann::json>> dali_parse_bank0(std::span<const uint8_t> bytes);

}  // namespace tavik::dali

#pragma once
// The stored settings of a control gear as the user interface edits them: the
// fixed field tables and the reads that fill them from the gear.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dali/cmd.hpp"
#include "dali/config_field.hpp"

namespace tavik::dali {

inline constexpr uint8_t query_device_type = 0x99;
inline constexpr uint8_t set_short_address = 0x80;
inline constexpr uint8_t query_fade = 0xA5;
// Commands from here up are device-type commands: ENABLE DEVICE TYPE goes first.
inline constexpr uint8_t first_device_type_command = 0xE0;

// The common fields, then those of device type 1, 2, 3, 4, 6 or 7.
std::vector<const GearConfigField*> gear_config_fields(std::optional<uint8_t> device_type);
// The status fields polled for device type 1, 3, 4 or 6; empty for the rest.
std::span<const GearConfigField> dt_status_fields(uint8_t device_type);

// Every configuration field of gear `address`, with the values read from it;
// a silent or faulty gear gives nulls, never a failure.
nlohmann::json dali_read_gear_config(DaliBus& bus, uint8_t ch, uint8_t address);

// (key, value) of each status field that answered, and for a bitmask its
// named bits as (key + CamelCaseBit, boolean).
std::vector<std::pair<std::string, nlohmann::json>> dali_read_dt_status(DaliBus& bus, uint8_t ch, uint8_t address,
                                                                        uint8_t device_type);

}  // namespace tavik::dali

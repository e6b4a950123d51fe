#pragma once
// The settings of an input-device instance as the user interface edits them:
// field tables per instance type, reading them all, writing one.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "dali/cmd.hpp"
#include "dali/config_field.hpp"

namespace tavik::dali {

// The common instance fields, then those of a push button (1), an occupancy
// sensor (3) or a light sensor (4).
std::vector<const GearConfigField*> input_config_fields(uint8_t instance_type);

// Every field of instance `instance` of device `address`, with the values it
// answered (null for none); never a failure as a whole.
nlohmann::json dali_read_instance_config(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t instance,
                                         uint8_t instance_type);

// DTR0 = value (DTR1 = DTR2 = 0 for three registers), then the command twice.
Result<void, DaliError> dali_write_instance_field(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t instance,
                                                  uint8_t command, uint8_t registers, uint8_t value);

}  // namespace tavik::dali

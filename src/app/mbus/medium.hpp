#pragma once
// Device type (medium) names of the M-Bus header, for wired and wireless meters.
#include <cstdint>
#include <string>

namespace tavik::mbus {
// "Heat", "Water", ...; a code without a name is "Unknown (0x37)".
std::string mbus_medium_name(uint8_t code);
}  // namespace tavik::mbus

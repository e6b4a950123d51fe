#include "mbus/medium.hpp"

#include <fmt/format.h>

namespace tavik::mbus {

std::string mbus_medium_name(uint8_t code) {
    switch (code) {
        case 0x00: return "Other";
        case 0x01: return "Oil";
        case 0x02: return "Electricity";
        case 0x03: return "Gas";
        case 0x04: return "Heat";
        case 0x05: return "Steam";
        case 0x06: return "Warm water";
        case 0x07: return "Water";
        case 0x08: return "HCA";
        case 0x09: return "Compressed air";
        case 0x0A: return "Cooling";
        case 0x0B: return "Cooling";
        case 0x0C: return "Heat";
        case 0x0D: return "Heat";
        case 0x0E: return "Bus/System";
        case 0x0F: return "Unknown";
        case 0x15: return "Hot water";
        case 0x16: return "Cold water";
        case 0x17: return "Dual";
        case 0x18: return "Pressure";
        case 0x19: return "A/D converter";
        case 0x28: return "Waste water";
        default: return fmt::format("Unknown (0x{:02X})", code);
    }
}

}  // namespace tavik::mbus

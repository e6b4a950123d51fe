#include "dali/input_event.hpp"

#include <fmt/format.h>

#include "dali/console.hpp"

namespace tavik::dali {

namespace {

constexpr uint8_t push_button = 1;
constexpr uint8_t occupancy_sensor = 3;

nlohmann::json opt_json(std::optional<uint8_t> v) { return v ? nlohmann::json(static_cast<uint64_t>(*v)) : nlohmann::json(); }

nlohmann::json push_button_event(uint16_t code) {
    switch (code) {
        case 0: return "buttonReleased";
        case 1: return "buttonPressed";
        case 2: return "shortPress";
        case 5: return "doublePress";
        case 9: return "longPressStart";
        case 11: return "longPressRepeat";
        case 12: return "longPressStop";
        case 14: return "buttonFree";
        case 15: return "buttonStuck";
        default: return fmt::format("button:0x{:02X}", code);
    }
}

nlohmann::json occupancy_event(uint16_t code) {
    const bool occupied = code & 0x02;
    const bool movement = code & 0x01;
    std::string name = occupied && movement ? "occupiedMovement" : occupied ? "occupied" : movement ? "movement" : "vacant";
    if (code & 0x04) name += "Repeat";
    return name;
}

}  // namespace

std::string_view instance_type_name(uint32_t type) {
    switch (type) {
        case 1: return "pushButton";
        case 2: return "absoluteInput";
        case 3: return "occupancySensor";
        case 4: return "lightSensor";
        case 5: return "colourSensor";
        case 6: return "generalPurpose";
        default: return "unknown";
    }
}

nlohmann::json input_event_value(std::optional<uint8_t> type, uint16_t code) {
    if (type == push_button) return push_button_event(code);
    if (type == occupancy_sensor) return occupancy_event(code);
    return static_cast<uint64_t>(code);
}

nlohmann::json InputEvent::record() const {
    nlohmann::json r = nlohmann::json::object();
    r["scheme"] = static_cast<uint64_t>(scheme);
    r["addr"] = opt_json(addr);
    r["instance"] = opt_json(instance);
    r["type"] = opt_json(type);
    r["typeName"] = type ? nlohmann::json(std::string(instance_type_name(*type))) : nlohmann::json();
    r["group"] = opt_json(group);
    r["event"] = event;
    r["raw"] = nlohmann::json::array({static_cast<uint64_t>(raw[0]), static_cast<uint64_t>(raw[1]),
                                      static_cast<uint64_t>(raw[2])});
    return r;
}

std::optional<InputEvent> decode_input_event(uint8_t b0, uint8_t b1, uint8_t b2, const InstanceTypeLookup& lookup) {
    const bool bit23 = b0 & 0x80;
    const bool bit22 = b0 & 0x40;
    const bool bit15 = b1 & 0x80;
    InputEvent e;
    e.raw = {b0, b1, b2};
    e.code = static_cast<uint16_t>((b1 & 0x03) * 256 + b2);
    const auto addr6 = static_cast<uint8_t>((b0 >> 1) & 0x3F);
    const auto low5 = static_cast<uint8_t>((b0 >> 1) & 0x1F);
    const auto mid5 = static_cast<uint8_t>((b1 >> 2) & 0x1F);
    // Bit 22 is part of the short address when bit 23 is clear; only with bit 23
    // set does it tell the group schemes apart.
    if (!bit23 && !bit15) {
        e.scheme = 1;
        e.addr = addr6;
        e.frame_type = mid5;
    } else if (!bit23) {
        e.scheme = 2;
        e.addr = addr6;
        e.instance = mid5;
    } else if (!bit22 && !bit15) {
        e.scheme = 3;
        e.frame_type = mid5;
        e.group = low5;
    } else if (!bit22) {
        e.scheme = 0;
        e.frame_type = low5;
        e.instance = mid5;
    } else if (!bit15) {
        e.scheme = 4;
        e.frame_type = mid5;
    } else {
        return std::nullopt;
    }
    e.type = e.frame_type;
    if (e.scheme == 2 && lookup) e.type = lookup(*e.addr, *e.instance);
    e.event = input_event_value(e.type, e.code);
    return e;
}

}  // namespace tavik::dali

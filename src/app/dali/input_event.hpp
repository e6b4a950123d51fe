#pragma once
// Decoding the 24-bit event messages that input devices send on the bus
// (IEC 62386-103 event frames) into the record the model shows.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik::dali {

// "pushButton", ... ; "unknown" for a number without a name.
std::string_view instance_type_name(uint32_t type);

struct InputEvent {
    uint8_t scheme = 0;
    std::optional<uint8_t> addr;
    std::optional<uint8_t> instance;
    std::optional<uint8_t> group;
    std::optional<uint8_t> frame_type;  // the type as the frame carries it (none in scheme 2)
    std::optional<uint8_t> type;        // the type used to name the event, when known
    uint16_t code = 0;                  // the low 10 bits of the frame
    nlohmann::json event;               // a name or the code as a number
    std::array<uint8_t, 3> raw{};

    // {scheme, addr, instance, type, typeName, group, event, raw}.
    nlohmann::json record() const;
};

// The type of an instance of a device, for the scheme that carries none.
using InstanceTypeLookup = std::function<std::optional<uint8_t>(uint8_t addr, uint8_t instance)>;

// Nothing for the one bit pattern that names no scheme (bits 23, 22 and 15 all set).
std::optional<InputEvent> decode_input_event(uint8_t b0, uint8_t b1, uint8_t b2, const InstanceTypeLookup& lookup);

// The event value for an instance type and a 10-bit code.
nlohmann::json input_event_value(std::optional<uint8_t> type, uint16_t code);

}  // namespace tavik::dali

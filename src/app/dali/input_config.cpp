#include "dali/input_config.hpp"

#include <array>
#include <string_view>

#include "dali/input_commission.hpp"

namespace tavik::dali {

namespace {

constexpr SelectOption event_scheme_options[] = {
    {0, "Instance (type + number)"},         {1, "Device (address + type)"},
    {2, "DeviceInstance (address + number)"}, {3, "DeviceGroup (group + type)"},
    {4, "InstanceGroup (group + type)"},
};
constexpr std::array<std::string_view, 8> push_button_filter_bits = {
    "Button released",  "Button pressed",    "Short press",     "Double press",
    "Long press start", "Long press repeat", "Long press stop", "Button stuck/free"};
constexpr std::array<std::string_view, 5> occupancy_filter_bits = {"Occupied", "Vacant", "Repeat", "Movement",
                                                                   "No movement"};
constexpr std::array<std::string_view, 1> light_filter_bits = {"Illuminance level event"};

GearConfigField event_filter(std::span<const std::string_view> bits, std::string_view description) {
    GearConfigField f = field_of_kind(FieldKind::Bitmask, "eventFilter", "Event filter", description);
    f.bits = bits;
    f.query = 0x90;
    f.set = 0x68;
    f.writable = true;
    f.registers = 3;
    return f;
}

GearConfigField event_scheme() {
    GearConfigField f = field_of_kind(FieldKind::Select, "eventScheme", "Event scheme",
                                      "How events identify the source. Schemes 3-4 need a group configured first.");
    f.options = event_scheme_options;
    f.query = 0x8B;
    f.set = 0x67;
    f.writable = true;
    return f;
}

const std::vector<GearConfigField> input_common_fields = {
    number_field("eventPriority", "Event priority", 2, 5, "", 0x84, 0x61,
                 "Sending priority on the bus. Lower number = sends first."),
    number_field("primaryInstanceGroup", "Instance group", 0, 31, "", 0x88, 0x64,
                 "Group number for InstanceGroup event scheme. Set this before selecting scheme 4."),
    event_scheme(),
};

const std::vector<GearConfigField> push_button_fields = {
    event_filter(push_button_filter_bits, "Choose which button events are sent."),
    number_field("tShort", "Short press time", 10, 255, "\u00d7 20ms", 0x0A, 0x00,
                 "Max hold time for a short press. Hold longer = long press."),
    number_field("tDouble", "Double press time", 0, 100, "\u00d7 20ms", 0x0C, 0x01,
                 "Time to wait for a second press. 0 = double press disabled."),
    number_field("tRepeat", "Repeat interval", 5, 100, "\u00d7 20ms", 0x0E, 0x02,
                 "How often repeat events are sent while holding the button."),
    number_field("tStuck", "Stuck timeout", 5, 255, "\u00d7 1s", 0x0F, 0x03,
                 "How long before a held button is reported as stuck."),
};

const std::vector<GearConfigField> occupancy_fields = {
    event_filter(occupancy_filter_bits,
                 "Choose which occupancy events are sent. Enable 'Repeat' for periodic updates."),
    number_field("tDeadtime", "Deadtime", 0, 255, "\u00d7 50ms", 0x2C, 0x23,
                 "Minimum time between events. 0 = no limit."),
    number_field("tHold", "Hold time", 0, 254, "\u00d7 10s", 0x2D, 0x21,
                 "How long 'occupied' stays active after last movement. 0 = switch to vacant immediately."),
    number_field("tReport", "Report interval", 0, 255, "\u00d7 1s", 0x2E, 0x22,
                 "How often to repeat the current state. 0 = disabled."),
};

const std::vector<GearConfigField> light_fields = {
    event_filter(light_filter_bits, "Enable light level events."),
    number_field("tReport", "Report interval", 0, 255, "\u00d7 1s", 0x3E, 0x30,
                 "How often to report light level. 0 = only on change."),
    number_field("tDeadtime", "Deadtime", 0, 255, "\u00d7 50ms", 0x3D, 0x32,
                 "Minimum time between events. 0 = no limit."),
    number_field("hysteresis", "Sensitivity", 0, 25, "%", 0x3F, 0x31,
                 "How much light must change (%) to send an event. 0 = only timed reports."),
    number_field("hysteresisMin", "Min sensitivity", 0, 255, "", 0x3C, 0x33,
                 "Minimum change needed at low light levels. Prevents too many events in dim conditions."),
};

}  // namespace

std::vector<const GearConfigField*> input_config_fields(uint8_t instance_type) {
    std::vector<const GearConfigField*> fields;
    for (const auto& f : input_common_fields) fields.push_back(&f);
    const std::vector<GearConfigField>* extra = instance_type == 1   ? &push_button_fields
                                                : instance_type == 3 ? &occupancy_fields
                                                : instance_type == 4 ? &light_fields
                                                                     : nullptr;
    if (extra)
        for (const auto& f : *extra) fields.push_back(&f);
    return fields;
}

nlohmann::json dali_read_instance_config(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t instance,
                                         uint8_t instance_type) {
    const auto first = static_cast<uint8_t>(address << 1 | 1);
    nlohmann::json list = nlohmann::json::array();
    for (const GearConfigField* field : input_config_fields(instance_type)) {
        auto r = dali_send24(bus, ch, first, instance, field->query, true);
        list.push_back(config_field_object(*field, r ? r->response : std::nullopt));
    }
    return list;
}

Result<void, DaliError> dali_write_instance_field(DaliBus& bus, uint8_t ch, uint8_t address, uint8_t instance,
                                                  uint8_t command, uint8_t registers, uint8_t value) {
    const auto first = static_cast<uint8_t>(address << 1 | 1);
    if (auto r = dali_send24(bus, ch, input_special, input_dtr0, value, false); !r) return Err{r.error()};
    if (registers >= 3) {
        if (auto r = dali_send24(bus, ch, input_special, input_dtr1, 0, false); !r) return Err{r.error()};
        if (auto r = dali_send24(bus, ch, input_special, input_dtr2, 0, false); !r) return Err{r.error()};
    }
    if (auto r = dali_send24(bus, ch, first, instance, command, false); !r) return Err{r.error()};
    if (auto r = dali_send24(bus, ch, first, instance, command, false); !r) return Err{r.error()};
    return {};
}

}  // namespace tavik::dali

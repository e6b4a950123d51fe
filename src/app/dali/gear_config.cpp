/*
 * Describes the settings and status values of control gear as constant tables and reads them over
 * the bus. Each table row carries a key, the query that fetches the value and, where the setting
 * can be changed, the command that stores it. The configuration read asks the gear for its device
 * type first, because that answer decides which table follows the common one; the status read is
 * given the type by its caller. Both then walk their rows in order, sending any preparing frames
 * directly before the query they belong to. The tables are built once and handed out as pointers
 * or spans, never as copies.
 */
#include "dali/gear_config.hpp"

#include <array>

namespace tavik::dali {

namespace {

using Bits = std::array<std::string_view, 8>;

// The option values are the raw numbers held in the high half of the fade byte, so 0 to 15 covers
// each value that half can hold.
constexpr SelectOption fade_time_options[] = {
    {0, "Extended fade"}, {1, "0.7s"},   {2, "1.0s"},   {3, "1.4s"},   {4, "2.0s"},   {5, "2.8s"},
    {6, "4.0s"},          {7, "5.7s"},   {8, "8.0s"},   {9, "11.3s"},  {10, "16.0s"}, {11, "22.6s"},
    {12, "32.0s"},        {13, "45.3s"}, {14, "64.0s"}, {15, "90.5s"},
};
constexpr SelectOption fade_rate_options[] = {
    {1, "358 steps/s"}, {2, "253 steps/s"}, {3, "179 steps/s"}, {4, "127 steps/s"}, {5, "89 steps/s"},
    {6, "63 steps/s"},  {7, "45 steps/s"},  {8, "32 steps/s"},  {9, "22 steps/s"},  {10, "16 steps/s"},
    {11, "11 steps/s"}, {12, "7.9 steps/s"}, {13, "5.6 steps/s"}, {14, "3.9 steps/s"}, {15, "2.8 steps/s"},
};
constexpr SelectOption dimming_curve_options[] = {{0, "Logarithmic (default)"}, {1, "Linear"}};

// In these bit tables the position is the meaning: entry i names bit i of the answer, lowest bit
// first. Reordering or removing an entry would give the bits after it the wrong names.
constexpr Bits emergency_feature_bits = {"Integral emergency gear", "Maintained", "Switched maintained",
                                         "Auto test capable", "Adjustable emergency level",
                                         "Hardwired inhibit supported", "Physical selection supported",
                                         "Re-light in rest mode"};
// The unused entries hold the places of bits without a name, and dali_read_dt_status skips entries
// equal to unused_bit when it lists single bits.
constexpr Bits hid_feature_bits = {"External ignitor", "unused", "unused", "unused",
                                   "unused",           "unused", "unused", "unused"};
constexpr Bits led_feature_bits = {"Short circuit detection", "Open circuit detection", "Load decrease detection",
                                   "Load increase detection", "Current protector",      "Thermal shut down query",
                                   "Thermal overload query",  "Physical selection supported"};
constexpr Bits dimmer_feature_bits = {"Over-current shutdown query", "Open circuit detection",
                                      "Load decrease detection",     "Load increase detection",
                                      "unused",                      "Thermal shutdown query",
                                      "Thermal overload query",      "Physical selection supported"};
// Load error detection sits at index 2, so it stands for mask 0x04 of the answer.
constexpr Bits relay_feature_bits = {"unused", "unused", "Load error detection", "unused",
                                     "unused", "unused", "unused",               "unused"};
constexpr Bits relay_failure_bits = {"unused", "unused", "Load error", "unused",
                                     "unused", "unused", "unused",     "unused"};
constexpr Bits emergency_mode_bits = {"Rest mode", "Normal mode", "Emergency mode", "Extended emergency mode",
                                      "Function test in progress", "Duration test in progress",
                                      "Hardwired inhibit active", "Hardwired switch on"};
constexpr Bits emergency_status_bits = {"Inhibit mode", "Function test done", "Duration test done",
                                        "Battery fully charged", "Function test pending", "Duration test pending",
                                        "Identification active", "Physically selected"};
constexpr Bits emergency_failure_bits = {"Circuit failure", "Battery duration failure", "Battery failure",
                                         "Emergency lamp failure", "Function test max delay exceeded",
                                         "Duration test max delay exceeded", "Function test failed",
                                         "Duration test failed"};
constexpr Bits led_failure_bits = {"Short circuit", "Open circuit", "Load decrease", "Load increase",
                                   "Current protector active", "Thermal shut down", "Thermal overload",
                                   "Reference measurement failed"};
constexpr Bits dimmer_failure_bits = {"Over-current shutdown", "Open circuit", "Load decrease", "Load increase",
                                      "unused", "Thermal shut down", "Thermal overload",
                                      "Reference measurement failed"};

// Builds a field from a bit table. It takes no set command and leaves writable as field_of_kind
// gives it, unlike select below.
GearConfigField bitmask(std::string_view key, std::string_view name, const Bits& bits, uint8_t query,
                        std::string_view description) {
    GearConfigField f = field_of_kind(FieldKind::Bitmask, key, name, description);
    f.bits = bits;
    f.query = query;
    return f;
}

// Builds a writable choice field. The set command is a plain byte and not an optional, so a choice
// without a command to store it can't be declared through this helper.
GearConfigField select(std::string_view key, std::string_view name, std::span<const SelectOption> options,
                       uint8_t query, uint8_t set, std::string_view description) {
    GearConfigField f = field_of_kind(FieldKind::Select, key, name, description);
    f.options = options;
    f.query = query;
    f.set = set;
    f.writable = true;
    return f;
}

// Stands in the place of the set command in number_field calls, for values that can be queried but
// not stored.
constexpr std::optional<uint8_t> read_only = std::nullopt;
constexpr std::string_view curve_description =
    "How brightness maps to light output. Logarithmic follows human perception, linear is proportional.";

// The queries here all lie below first_device_type_command, so these fields are read without
// ENABLE DEVICE TYPE and work for a gear whose type is unknown. The keys fadeTime and fadeRate are
// also compared by text in dali_read_gear_config; if one is renamed here alone, its field would
// get the whole fade byte instead of its half.
const std::vector<GearConfigField> common_fields = {
    number_field("minLevel", "Min level", 1, 254, "", 0xA2, 0x2B, "Lowest brightness. Light will not dim below this."),
    number_field("maxLevel", "Max level", 1, 254, "", 0xA1, 0x2A, "Highest brightness. Light will not go above this."),
    number_field("powerOnLevel", "Power-on level", 0, 255, "", 0xA3, 0x2D,
                 "Brightness after power returns. 255 = restore last level."),
    number_field("failureLevel", "Failure level", 0, 255, "", 0xA4, 0x2C,
                 "Brightness if bus connection is lost. 255 = keep current level."),
    select("fadeTime", "Fade time", fade_time_options, query_fade, 0x2E, "How long brightness changes take."),
    select("fadeRate", "Fade rate", fade_rate_options, query_fade, 0x2F,
           "Dimming speed for UP/DOWN commands. Each command triggers a 200ms ramp."),
    number_field("physicalMinimum", "Physical minimum", 1, 254, "", 0x9A, read_only,
                 "Lowest possible level. Set by manufacturer, cannot be changed."),
};

// Four fields share query 0xF2 and differ in the selector at the end, 4 to 7, which is loaded into
// DTR0 before the query to choose the value returned. Numbers stay in the gear's own steps and the
// unit text carries the scale: a prolong time of 10 means 5 minutes, a rated duration of 90 means
// 180 minutes.
const std::vector<GearConfigField> dt1_fields = {
    number_field("dt1EmergencyLevel", "Emergency level", 0, 254, "", 0xF6, 0xE9,
                 "Brightness during emergency mode (battery operation). Independent of min/max level."),
    number_field("dt1FunctionTestInterval", "Function test interval", 0, 255, "days", 0xF2, 0xEC,
                 "Days between automatic function tests. 0 = auto test disabled. Typical: 30 days.", 4),
    number_field("dt1DurationTestInterval", "Duration test interval", 0, 97, "weeks", 0xF2, 0xED,
                 "Weeks between automatic duration tests. 0 = auto test disabled. Typical: 52 weeks.", 5),
    number_field("dt1TestExecutionTimeout", "Test execution timeout", 0, 255, "days", 0xF2, 0xEE,
                 "Max days a test can be delayed before it's flagged as failed. 0 = 15 min timeout.", 6),
    number_field("dt1ProlongTime", "Prolong time", 0, 255, "\u00d7 0.5 min", 0xF2, 0xEF,
                 "Time in extended emergency mode after mains returns. 0 = return to normal immediately.", 7),
    bitmask("dt1Features", "Features", emergency_feature_bits, 0xFB, "Supported features. Read-only."),
    number_field("dt1RatedDuration", "Rated duration", 0, 255, "\u00d7 2 min", 0xF9, read_only,
                 "Battery rated duration. 255 = 510 min or longer. Read-only, set by manufacturer."),
    number_field("dt1EmergencyMinLevel", "Emergency min level", 0, 254, "", 0xF7, read_only,
                 "Minimum emergency brightness. Read-only, set by manufacturer."),
    number_field("dt1EmergencyMaxLevel", "Emergency max level", 0, 254, "", 0xF8, read_only,
                 "Maximum emergency brightness. Read-only, set by manufacturer."),
};
const std::vector<GearConfigField> dt2_fields = {
    bitmask("dt2Features", "Features", hid_feature_bits, 0xF0, "Supported HID features. Read-only."),
};
const std::vector<GearConfigField> dt3_fields = {
    bitmask("dt3Features", "Features", led_feature_bits, 0xF0, "Supported optional features. Read-only."),
};
// The curve is read with 0xEE here and for type 6, but stored with 0xE1 here and 0xE3 there, so
// the two rows can't be merged although they share options and description.
const std::vector<GearConfigField> dt4_fields = {
    select("dt4DimmingCurve", "Dimming curve", dimming_curve_options, 0xEE, 0xE1, curve_description),
    bitmask("dt4Features", "Features", dimmer_feature_bits, 0xF0, "Supported optional features. Read-only."),
};
// The same opcode can mean different things for different types: 0xFD reads the fast fade time
// here but the emergency status for type 1. The type announced before the query settles which one
// the gear answers.
const std::vector<GearConfigField> dt6_fields = {
    number_field("dt6FastFadeTime", "Fast fade time", 0, 27, "\u00d7 25ms", 0xFD, 0xE4,
                 "Used when fade time is set to 0 (extended). 0 = instant change, 1-27 = 25ms to 675ms."),
    select("dt6DimmingCurve", "Dimming curve", dimming_curve_options, 0xEE, 0xE3, curve_description),
    bitmask("dt6Features", "Features", led_feature_bits, 0xF0,
            "Supported optional features of this LED driver. Read-only."),
};
// The failure status is listed among the configuration fields for this type, since
// dt_status_fields has no table for type 7.
const std::vector<GearConfigField> dt7_fields = {
    bitmask("dt7Features", "Features", relay_feature_bits, 0xF0, "Supported relay features. Read-only."),
    bitmask("dt7FailureStatus", "Failure status", relay_failure_bits, 0xF1, "Current failure conditions. Read-only."),
};

// These rows are read by dali_read_dt_status and are not part of gear_config_fields. They need no
// DTR0 selector, as each has a query of its own.
const std::vector<GearConfigField> dt1_status = {
    number_field("dt1BatteryCharge", "Battery charge", 0, 255, "", 0xF1, read_only,
                 "Battery level from 0 (empty) to 254 (full). 255 = unknown. Read-only."),
    number_field("dt1DurationTestResult", "Duration test result", 0, 255, "\u00d7 2 min", 0xF3, read_only,
                 "Last duration test result. How long the battery lasted. 255 = 510 min or longer. Read-only."),
    bitmask("dt1EmergencyMode", "Emergency mode", emergency_mode_bits, 0xFA, "Current operating mode. Read-only."),
    bitmask("dt1EmergencyStatus", "Emergency status", emergency_status_bits, 0xFD, "Current status flags. Read-only."),
    bitmask("dt1FailureStatus", "Failure status", emergency_failure_bits, 0xFC, "Current failures. Read-only."),
};
const std::vector<GearConfigField> dt3_status = {
    bitmask("dt3FailureStatus", "Failure status", led_failure_bits, 0xF1, "Current failure conditions. Read-only."),
};
const std::vector<GearConfigField> dt4_status = {
    bitmask("dt4FailureStatus", "Failure status", dimmer_failure_bits, 0xF1, "Current failure conditions. Read-only."),
};
const std::vector<GearConfigField> dt6_status = {
    bitmask("dt6FailureStatus", "Failure status", led_failure_bits, 0xF1, "Current failure conditions. Read-only."),
};

// Gives null for a type without a table, such as 0 or 5, which gear_config_fields takes as nothing
// to add.
const std::vector<GearConfigField>* device_type_fields(uint8_t type) {
    switch (type) {
        case 1: return &dt1_fields;
        case 2: return &dt2_fields;
        case 3: return &dt3_fields;
        case 4: return &dt4_fields;
        case 6: return &dt6_fields;
        case 7: return &dt7_fields;
        default: return nullptr;
    }
}

// Folds a failed exchange and a gear that stayed silent into the same empty value. An answered 0
// stays a real value, so callers must test for presence and not for zero.
std::optional<uint8_t> answer_byte(const DaliOutcome& outcome) {
    if (!outcome) return std::nullopt;
    return outcome->response;
}

}  // namespace

// The pointers refer to the tables above and stay valid while the program runs, so callers don't
// free them. The tables are filled during static initialization, so this must not be called from
// the initializer of a global in another source file.
std::vector<const GearConfigField*> gear_config_fields(std::optional<uint8_t> device_type) {
    std::vector<const GearConfigField*> fields;
    for (const auto& f : common_fields) fields.push_back(&f);
    if (device_type)
        if (const auto* extra = device_type_fields(*device_type))
            for (const auto& f : *extra) fields.push_back(&f);
    return fields;
}

// An unlisted type gives an empty span, so the caller's loop does nothing and sends no frames.
std::span<const GearConfigField> dt_status_fields(uint8_t device_type) {
    switch (device_type) {
        case 1: return dt1_status;
        case 3: return dt3_status;
        case 4: return dt4_status;
        case 6: return dt6_status;
        default: return {};
    }
}

nlohmann::json dali_read_gear_config(DaliBus& bus, uint8_t ch, uint8_t address) {
    // If the type query gives no answer, type stays empty and just the common fields are listed.
    const std::optional<uint8_t> type = answer_byte(dali_query(bus, ch, address, query_device_type));
    // Fade time and fade rate come from one answer, so the byte is read once before the loop and
    // both fields take their part from it.
    const std::optional<uint8_t> fade = answer_byte(dali_query(bus, ch, address, query_fade));
    nlohmann::json list = nlohmann::json::array();
    for (const GearConfigField* field : gear_config_fields(type)) {
        // The order matters: DTR0 is loaded first, then the device type is enabled, then the query
        // follows. ENABLE DEVICE TYPE applies to the next command, so a frame between it and the
        // query would use it up, and it has to be repeated for each field.
        if (field->dtr0_selector) (void)dali_frame_wait(bus, ch, special_dtr0, *field->dtr0_selector, false);
        if (type && field->query >= first_device_type_command)
            (void)dali_frame_wait(bus, ch, special_enable_device_type, *type, false);
        std::optional<uint8_t> value;
        // The high four bits are the time and the low four the rate. An answer of 0x47 gives 4,
        // shown as 2.0s, and 7, shown as 45 steps/s.
        if (field->key == "fadeTime") {
            if (fade) value = static_cast<uint8_t>(*fade >> 4);
        } else if (field->key == "fadeRate") {
            if (fade) value = static_cast<uint8_t>(*fade & 0x0F);
        } else {
            value = answer_byte(dali_query(bus, ch, address, field->query));
        }
        // A field without an answer is still added, with an empty value, so the list keeps its
        // length and order for a given type.
        list.push_back(config_field_object(*field, value));
    }
    return list;
}

std::vector<std::pair<std::string, nlohmann::json>> dali_read_dt_status(DaliBus& bus, uint8_t ch, uint8_t address,
                                                                        uint8_t device_type) {
    std::vector<std::pair<std::string, nlohmann::json>> values;
    // Each status query lies in the device-type range, so the type is enabled on each pass without
    // the range test used in dali_read_gear_config.
    for (const GearConfigField& field : dt_status_fields(device_type)) {
        if (field.dtr0_selector) (void)dali_frame_wait(bus, ch, special_dtr0, *field.dtr0_selector, false);
        (void)dali_frame_wait(bus, ch, special_enable_device_type, device_type, false);
        const std::optional<uint8_t> b = answer_byte(dali_query(bus, ch, address, field.query));
        // A silent field adds no entry at all, not even a null, so callers can't count on a key
        // being present.
        if (!b) continue;
        values.emplace_back(std::string(field.key), static_cast<uint64_t>(*b));
        if (field.kind != FieldKind::Bitmask) continue;
        // For dt6FailureStatus an answer of 5 has bits 0 and 2 set: the list gets the number 5,
        // then eight booleans, of which those for Short circuit and Load decrease are true.
        for (std::size_t i = 0; i < field.bits.size() && i < 8; ++i) {
            if (field.bits[i] == unused_bit) continue;
            // The cast makes the JSON value true or false; the masked bit alone is an int and
            // would be stored as 0 or 1.
            values.emplace_back(std::string(field.key) + camel_case(field.bits[i]), static_cast<bool>((*b >> i) & 1));
        }
    }
    return values;
}

}  // namespace tavik::dali

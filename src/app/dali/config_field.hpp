#pragma once
// The self-describing settings lists that the user interface edits: one fixed
// record per setting (how it is shown, how it is read and written) and the JSON
// object that carries it together with the value read from a device.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik::dali {

enum class FieldKind : uint8_t { Number, Bitmask, Select };

struct SelectOption {
    uint8_t value;
    std::string_view label;
};

inline constexpr std::string_view unused_bit = "unused";

struct GearConfigField {
    std::string_view key;
    std::string_view name;
    std::string_view description;
    FieldKind kind = FieldKind::Number;
    uint8_t min = 0;
    uint8_t max = 0;
    std::string_view unit;                    // number fields; empty when none
    std::span<const std::string_view> bits;   // bitmask fields, bit 0 first
    std::span<const SelectOption> options;    // select fields
    uint8_t query = 0;                        // the query that reads the value
    uint8_t set = 0;                          // the command that stores it (writable fields)
    bool writable = false;
    std::optional<uint8_t> dtr0_selector;     // DTR0 set before the query
    uint8_t registers = 1;                    // data registers a write fills: 1 DTR0, 3 DTR0..DTR2
};

// A field of `kind` with what every field shows; the rest is the kind's own.
GearConfigField field_of_kind(FieldKind kind, std::string_view key, std::string_view name,
                              std::string_view description);
// A number field; writable when `set` names the storing command.
GearConfigField number_field(std::string_view key, std::string_view name, uint8_t min, uint8_t max,
                             std::string_view unit, uint8_t query, std::optional<uint8_t> set,
                             std::string_view description, std::optional<uint8_t> dtr0 = std::nullopt);

// {key, name, description, type, value, and min/max/unit, bits or options};
// readOnly true for a field that is not writable. `value` null when unread.
nlohmann::json config_field_object(const GearConfigField& field, std::optional<uint8_t> value);

// "Function test in progress" -> "FunctionTestInProgress".
std::string camel_case(std::string_view text);

}  // namespace tavik::dali

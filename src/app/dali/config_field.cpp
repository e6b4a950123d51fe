/*
 * Builds the fixed setting records and turns one of them, with a byte read from a device, into a
 * JSON object. number_field starts from field_of_kind and adds range, unit and commands, while a
 * bitmask or select record made by field_of_kind still needs its bits or options filled in by the
 * caller. The records hold string views and spans, so the text and arrays behind them must outlive
 * the record. The JSON gets its own copies of the strings.
 */
#include "dali/config_field.hpp"

#include "foundation/ascii.hpp"

namespace tavik::dali {

GearConfigField field_of_kind(FieldKind kind, std::string_view key, std::string_view name,
                              std::string_view description) {
    GearConfigField f;
    f.key = key;
    f.name = name;
    f.description = description;
    f.kind = kind;
    return f;
}

GearConfigField number_field(std::string_view key, std::string_view name, uint8_t min, uint8_t max,
                             std::string_view unit, uint8_t query, std::optional<uint8_t> set,
                             std::string_view description, std::optional<uint8_t> dtr0) {
    GearConfigField f = field_of_kind(FieldKind::Number, key, name, description);
    f.min = min;
    f.max = max;
    f.unit = unit;
    f.query = query;
    // Without a command this stores 0, which is also a valid command code, so callers must look at
    // writable to tell the two apart.
    f.set = set.value_or(0);
    f.writable = set.has_value();
    f.dtr0_selector = dtr0;
    return f;
}

nlohmann::json config_field_object(const GearConfigField& field, std::optional<uint8_t> value) {
    nlohmann::json o = nlohmann::json::object();
    o["key"] = std::string(field.key);
    o["name"] = std::string(field.name);
    o["description"] = std::string(field.description);
    // An unread value becomes null but keeps its key; a value of 0 that was read stays the number
    // 0.
    o["value"] = value ? nlohmann::json(static_cast<uint64_t>(*value)) : nlohmann::json();
    switch (field.kind) {
        case FieldKind::Number:
            o["type"] = "number";
            o["min"] = static_cast<uint64_t>(field.min);
            o["max"] = static_cast<uint64_t>(field.max);
            o["unit"] = std::string(field.unit);
            break;
        case FieldKind::Bitmask: {
            o["type"] = "bitmask";
            nlohmann::json bits = nlohmann::json::array();
            for (std::string_view b : field.bits) bits.push_back(std::string(b));
            o["bits"] = std::move(bits);
            break;
        }
        case FieldKind::Select: {
            o["type"] = "select";
            nlohmann::json options = nlohmann::json::array();
            for (const SelectOption& opt : field.options)
                options.push_back({{"value", static_cast<uint64_t>(opt.value)}, {"label", std::string(opt.label)}});
            o["options"] = std::move(options);
            break;
        }
    }
    if (!field.writable) o["readOnly"] = true;
    return o;
}

std::string camel_case(std::string_view text) {
    std::string out;
    bool word_start = true;
    for (char c : text) {
        if (is_ascii_space(c)) {
            word_start = true;
            continue;
        }
        // Only a lower-case first letter changes, so "Re-light in" gives "Re-lightIn": the hyphen
        // is not a space and starts no new word.
        if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        word_start = false;
        out += c;
    }
    return out;
}

}  // namespace tavik::dali

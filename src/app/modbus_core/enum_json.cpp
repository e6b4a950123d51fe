#include "modbus_core/enum_json.hpp"

#include <fmt/format.h>

namespace tavik::modbus {

std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> spellings) {
    std::string expected;
    if (spellings.empty()) {
        expected = "there are no variants";
    } else if (spellings.size() == 1) {
        expected = fmt::format("`{}`", spellings[0]);
    } else if (spellings.size() == 2) {
        expected = fmt::format("`{}` or `{}`", spellings[0], spellings[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < spellings.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", spellings[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", value, expected);
}

std::string json_unexpected(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "unit value";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
        case nlohmann::json::value_t::number_float: {
            std::string text = value.dump();
            if (text.find_first_of(".eE") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case nlohmann::json::value_t::string: return "string " + value.dump();
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

Result<std::size_t> enum_index_from_json(const nlohmann::json& value, std::span<const std::string_view> spellings) {
    const std::string* name = nullptr;
    const nlohmann::json* content = nullptr;
    if (value.is_string()) {
        name = value.get_ptr<const std::string*>();
    } else if (value.is_object()) {
        if (value.size() != 1) return err("invalid value: map, expected map with a single key");
        name = &value.begin().key();
        content = &value.begin().value();
    } else {
        return err(fmt::format("invalid type: {}, expected string or map", json_unexpected(value)));
    }
    // The name is judged before the member's value, as the record reader does.
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        if (spellings[i] != *name) continue;
        if (content && !content->is_null())
            return err(fmt::format("invalid type: {}, expected unit", json_unexpected(*content)));
        return i;
    }
    return err(unknown_variant_message(*name, spellings));
}

namespace {
template <class E>
Result<E> read_enum(const nlohmann::json& value, std::span<const std::string_view> spellings) {
    auto index = enum_index_from_json(value, spellings);
    if (!index) return err(index.error());
    return static_cast<E>(*index);
}
}  // namespace

Result<RegisterType> register_type_from_json(const nlohmann::json& value) {
    return read_enum<RegisterType>(value, register_type_spellings);
}
Result<ByteOrder> byte_order_from_json(const nlohmann::json& value) {
    return read_enum<ByteOrder>(value, byte_order_spellings);
}
Result<DataType> data_type_from_json(const nlohmann::json& value) {
    return read_enum<DataType>(value, data_type_spellings);
}

}  // namespace tavik::modbus

#pragma once
// Reading the Modbus enumerations from JSON values, with the record reader's
// messages: a string equal to one spelling, or an object whose only member is
// the spelling with null as its value. Spellings match exactly.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "modbus_core/register_value.hpp"

namespace tavik::modbus {

// "unknown variant `{}`, expected {}" with the accepted spellings listed as
// "`a`", "`a` or `b`" or "one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> spellings);

// How a JSON value is named in a type error: "integer `5`", "floating point `1.5`",
// "boolean `true`", "string \"x\"", "unit value" (null), "sequence", "map".
std::string json_unexpected(const nlohmann::json& value);

// The index of the spelling the value names, or the reader's message.
Result<std::size_t> enum_index_from_json(const nlohmann::json& value, std::span<const std::string_view> spellings);

Result<RegisterType> register_type_from_json(const nlohmann::json& value);
Result<ByteOrder> byte_order_from_json(const nlohmann::json& value);
Result<DataType> data_type_from_json(const nlohmann::json& value);

}  // namespace tavik::modbus

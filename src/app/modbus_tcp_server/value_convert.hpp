#pragma once
// Model values to register values and back, for the server's register image.
// Refusals are logged (source "modbus-tcp-server") with the mapping's path,
// address and the value as written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "modbus_core/register_value.hpp"

namespace tavik::modbus {

// Where a refused value came from, for the log detail "path={} addr={} value={}".
struct ValueLogContext {
    std::string_view path;
    uint16_t address = 0;
    const nlohmann::json* value = nullptr;
};

// An integer of the 128-bit signed range, kept as sign and magnitude so that
// 32-bit targets (no __int128) compute the same. `beyond` marks a magnitude of
// 2^64 or more (only a floating-point value can give it).
struct WideInt {
    bool negative = false;
    uint64_t magnitude = 0;
    bool beyond = false;
};

// A JSON integer unchanged, a floating-point number rounded to the nearest
// integer with halves away from zero; anything else logs "Invalid value type
// (expected {type_name})" and gives nothing.
std::optional<WideInt> json_to_integer(const nlohmann::json& value, std::string_view type_name,
                                       const ValueLogContext& ctx);
// Outside [minimum, maximum]: logs "Value out of range (expected {type_name})" with
// "... range={min}..{max}" and gives nothing.
std::optional<int64_t> json_to_signed_in_range(const nlohmann::json& value, int64_t minimum, int64_t maximum,
                                               std::string_view type_name, const ValueLogContext& ctx);
std::optional<uint64_t> json_to_unsigned_in_range(const nlohmann::json& value, uint64_t maximum,
                                                  std::string_view type_name, const ValueLogContext& ctx);

// The register value a mapping of `type` holds for a model value, or nothing
// (refusal logged). "hex" is never accepted from the model.
std::optional<RegisterValue> server_value_from_json(const nlohmann::json& value, DataType type,
                                                    const ValueLogContext& ctx);

}  // namespace tavik::modbus

/*
 * Converts a JSON value to the register value of a mapping's data type, or logs one refusal and
 * gives nothing. The integer types share one path: the number becomes a WideInt, is compared with
 * the type's bounds in that form, and only then is narrowed, so the narrowing casts lose no bits.
 * Bool, float and hex are decided directly in the switch. Whichever step refuses also writes the
 * log line, so its callers pass the empty result on without logging again.
 */
#include "modbus_tcp_server/value_convert.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json/json.hpp"
#include "loggers/logger.hpp"

namespace tavik::modbus {
namespace {

std::string value_detail(const ValueLogContext& ctx) {
    return fmt::format("path={} addr={} value={}", ctx.path, ctx.address,
                       ctx.value ? json::to_compact(*ctx.value) : std::string("null"));
}

void log_refusal(const std::string& message, std::string detail) {
    global_logger()->log(LogRecord::make(LogSource::ModbusTcpServer, message).with_detail(std::move(detail)));
}

WideInt from_signed(int64_t v) {
    if (v >= 0) return {false, static_cast<uint64_t>(v), false};
    // Negating v directly would overflow for the lowest int64_t. Adding 1 first avoids it:
    // -9223372036854775808 becomes 9223372036854775807, and the 1 added back in unsigned
    // arithmetic makes the magnitude 2^63.
    return {true, static_cast<uint64_t>(-(v + 1)) + 1u, false};
}

// a < b
bool less(const WideInt& a, const WideInt& b) {
    // With different signs the negative one is smaller. This relies on zero never being marked
    // negative, or it would sort below the bound 0.
    if (a.negative != b.negative) return a.negative;
    // A magnitude beyond 64 bits is the larger number when positive and the smaller one when
    // negative.
    if (a.beyond != b.beyond) return a.negative ? a.beyond : b.beyond;
    if (a.beyond) return false;  // equal for our purposes: both outside every bound
    // Among negatives the order of magnitudes turns round: -5 is less than -3 because 5 is more
    // than 3.
    return a.negative ? a.magnitude > b.magnitude : a.magnitude < b.magnitude;
}

std::optional<WideInt> in_range(const nlohmann::json& value, WideInt min, WideInt max, std::string_view min_text,
                                std::string_view max_text, std::string_view type_name, const ValueLogContext& ctx) {
    auto v = json_to_integer(value, type_name, ctx);
    if (!v) return std::nullopt;
    // Both bounds are inclusive, so a value equal to either one passes.
    if (less(*v, min) || less(max, *v)) {
        log_refusal(fmt::format("Value out of range (expected {})", type_name),
                    fmt::format("{} range={}..{}", value_detail(ctx), min_text, max_text));
        return std::nullopt;
    }
    return v;
}

}  // namespace

std::optional<WideInt> json_to_integer(const nlohmann::json& value, std::string_view type_name,
                                       const ValueLogContext& ctx) {
    // Must come before the next test, which is true for unsigned numbers as well: read as int64_t,
    // a value above 2^63 - 1 would turn negative.
    if (value.is_number_unsigned()) return WideInt{false, value.get<uint64_t>(), false};
    if (value.is_number_integer()) return from_signed(value.get<int64_t>());
    if (value.is_number_float()) {
        // Rounding comes before the range check, so for uint8 255.4 passes as 255, while 255.5
        // becomes 256 and is refused.
        double d = std::round(value.get<double>());  // halves away from zero
        WideInt out;
        // -0.4 rounds to -0.0, which is not below 0, so it counts as plain zero and passes an
        // unsigned range.
        out.negative = d < 0;
        double mag = std::fabs(d);
        // The literal is 2^64. The negated comparison also catches NaN; casting that, or anything
        // this large, to uint64_t would be undefined.
        if (!(mag < 18446744073709551616.0)) {
            out.beyond = true;  // saturated: outside every 64-bit bound
        } else {
            out.magnitude = static_cast<uint64_t>(mag);
        }
        if (out.magnitude == 0 && !out.beyond) out.negative = false;
        return out;
    }
    log_refusal(fmt::format("Invalid value type (expected {})", type_name), value_detail(ctx));
    return std::nullopt;
}

std::optional<int64_t> json_to_signed_in_range(const nlohmann::json& value, int64_t minimum, int64_t maximum,
                                               std::string_view type_name, const ValueLogContext& ctx) {
    auto v = in_range(value, from_signed(minimum), from_signed(maximum), std::to_string(minimum),
                      std::to_string(maximum), type_name, ctx);
    if (!v) return std::nullopt;
    if (!v->negative) return static_cast<int64_t>(v->magnitude);
    // A magnitude of 2^63 does not fit int64_t, so 1 is taken off before the cast and again after
    // negating: -(2^63 - 1) - 1 is the lowest int64_t. A negative value has a magnitude of at
    // least 1, so the subtraction cannot wrap.
    return -static_cast<int64_t>(v->magnitude - 1) - 1;
}

std::optional<uint64_t> json_to_unsigned_in_range(const nlohmann::json& value, uint64_t maximum,
                                                  std::string_view type_name, const ValueLogContext& ctx) {
    auto v = in_range(value, WideInt{}, WideInt{false, maximum, false}, "0", std::to_string(maximum), type_name, ctx);
    if (!v) return std::nullopt;
    // The lower bound is 0, so no negative value gets here and the magnitude is the whole number.
    return v->magnitude;
}

std::optional<RegisterValue> server_value_from_json(const nlohmann::json& value, DataType type,
                                                    const ValueLogContext& ctx) {
    switch (type) {
        case DataType::Bool:
            if (!value.is_boolean()) {
                log_refusal("Invalid value type (expected boolean)", value_detail(ctx));
                return std::nullopt;
            }
            return RegisterValue(value.get<bool>());
        case DataType::UInt8:
            if (auto v = json_to_unsigned_in_range(value, 0xFF, "uint8", ctx)) return RegisterValue(static_cast<uint8_t>(*v));
            return std::nullopt;
        case DataType::UInt16:
            if (auto v = json_to_unsigned_in_range(value, 0xFFFF, "uint16", ctx)) return RegisterValue(static_cast<uint16_t>(*v));
            return std::nullopt;
        case DataType::UInt32:
            if (auto v = json_to_unsigned_in_range(value, 0xFFFFFFFFu, "uint32", ctx)) return RegisterValue(static_cast<uint32_t>(*v));
            return std::nullopt;
        case DataType::UInt64:
            // The full-width bound still refuses something: negative numbers, and floating-point
            // ones of 2^64 or more.
            if (auto v = json_to_unsigned_in_range(value, std::numeric_limits<uint64_t>::max(), "uint64", ctx))
                return RegisterValue(*v);
            return std::nullopt;
        case DataType::Int8:
            if (auto v = json_to_signed_in_range(value, -128, 127, "int8", ctx)) return RegisterValue(static_cast<int8_t>(*v));
            return std::nullopt;
        case DataType::Int16:
            if (auto v = json_to_signed_in_range(value, -32768, 32767, "int16", ctx)) return RegisterValue(static_cast<int16_t>(*v));
            return std::nullopt;
        case DataType::Int32:
            if (auto v = json_to_signed_in_range(value, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max(), "int32", ctx))
                return RegisterValue(static_cast<int32_t>(*v));
            return std::nullopt;
        case DataType::Int64:
            if (auto v = json_to_signed_in_range(value, std::numeric_limits<int64_t>::min(),
                                                 std::numeric_limits<int64_t>::max(), "int64", ctx))
                return RegisterValue(*v);
            return std::nullopt;
        case DataType::Float: {
            if (!value.is_number()) {
                log_refusal("Invalid value type (expected float)", value_detail(ctx));
                return std::nullopt;
            }
            double d = value.get<double>();
            // Checked as a double, before the cast below: 1e39 is a valid double but exceeds the
            // largest float.
            if (std::fabs(d) > static_cast<double>(FLT_MAX)) {
                log_refusal("Value out of range (expected f32)", value_detail(ctx));
                return std::nullopt;
            }
            return RegisterValue(static_cast<float>(d));
        }
        case DataType::Hex:
            log_refusal("Hex type not supported in modbus_value_from_json", value_detail(ctx));
            return std::nullopt;
    }
    // Every case above returns, so only a type outside the listed enumerators ends here.
    return std::nullopt;
}

}  // namespace tavik::modbus

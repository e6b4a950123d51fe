#include "mqtt/payload.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"

namespace tavik::mqtt {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

Result<json::Value> parse_i64(std::string_view t) {
    std::string_view digits = t;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!all_digits(digits)) return err(std::string("invalid i64"));
    if (t.front() == '+') t.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return err(std::string("invalid i64"));
    return json::Value(v);
}

// A decimal number: optional sign, digits with an optional point (at least one
// digit in all), an optional exponent.
bool decimal_number(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    size_t i = 0, mantissa_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!all_digits(s.substr(i))) return false;
        return true;
    }
    return i == s.size();
}

Result<json::Value> parse_f64(std::string_view t) {
    if (!decimal_number(t)) return err(std::string("invalid f64"));
    if (t.front() == '+') t.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as (signed) zero, overflow as infinity.
        v = std::strtod(std::string(t).c_str(), nullptr);
    } else if (ec != std::errc() || end != t.data() + t.size()) {
        return err(std::string("invalid f64"));
    }
    if (!std::isfinite(v)) return err(std::string("invalid f64"));
    return json::Value(v);
}

Result<json::Value> parse_bool(std::string_view t) {
    if (iequals(t, "true") || t == "1") return json::Value(true);
    if (iequals(t, "false") || t == "0") return json::Value(false);
    return err(std::string("invalid bool"));
}

}  // namespace

Result<std::string> encode_payload(PayloadFormat format, const json::Value& value) {
    if (format == PayloadFormat::Json) return json::to_compact(value);
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array() || value.is_object()) return err(std::string("non-scalar value"));
    return json::to_compact(value);
}

Result<json::Value> decode_payload(const SubscribeMode& mode, std::string_view payload) {
    switch (mode.kind) {
        case SubscribeMode::Kind::Json:
            return json::parse(payload);
        case SubscribeMode::Kind::BinaryHex: {
            return json::Value(hex_encode(payload, HexCase::Lower));
        }
        case SubscribeMode::Kind::Scalar:
            break;
    }
    if (!utf8_valid(payload)) return err(std::string("payload not utf8"));
    const std::string_view t = trim_space(payload);
    if (t.empty()) return err(std::string("empty payload"));
    switch (mode.parse) {
        case ScalarType::Bool:
            return parse_bool(t);
        case ScalarType::I64:
            return parse_i64(t);
        case ScalarType::F64:
            return parse_f64(t);
        case ScalarType::String:
            break;
    }
    return json::Value(std::string(t));
}

std::string payload_preview(std::string_view payload) {
    if (payload.empty()) return "(empty)";
    if (!utf8_valid(payload)) return fmt::format("(binary {} bytes)", payload.size());
    constexpr size_t kPreviewBytes = 200;
    std::string text;
    bool cut = false;
    if (payload.size() > kPreviewBytes) {
        size_t end = kPreviewBytes;
        // Back to the start of the character that byte 200 falls in.
        while (end > 0 && (static_cast<unsigned char>(payload[end]) & 0xC0) == 0x80) --end;
        payload = payload.substr(0, end);
        cut = true;
    }
    text.reserve(payload.size() + 5);
    text += '"';
    for (char c : payload) text += c == '\n' ? ' ' : c;
    if (cut) text += "...";
    text += '"';
    return text;
}

const char* qos_name(std::uint8_t qos) {
    if (qos == 0) return "AtMostOnce";
    if (qos == 2) return "ExactlyOnce";
    return "AtLeastOnce";
}

std::size_t publish_packet_size(std::size_t topic_len, std::size_t payload_len, std::uint8_t qos) {
    const std::size_t remaining = 2 + topic_len + (qos > 0 ? 2 : 0) + payload_len;
    std::size_t len_bytes = 1;
    for (std::size_t r = remaining; r >= 128; r /= 128) ++len_bytes;
    return 1 + len_bytes + remaining;
}

}  // namespace tavik::mqtt

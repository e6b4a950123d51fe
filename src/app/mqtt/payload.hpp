#pragma once
// MQTT payloads: model values to message bytes and message bytes to model
// values. Pure functions, no I/O.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/json.hpp"
#include "mqtt/settings.hpp"

namespace tavik::mqtt {

// Largest MQTT packet sent or accepted, fixed header included.
inline constexpr std::size_t kMaxPacketBytes = 524288;

// "json": compact JSON text; "scalar": the plain text of a null, boolean, number
// or string (strings unquoted); arrays and objects give "non-scalar value".
Result<std::string> encode_payload(PayloadFormat format, const json::Value& value);

// The model value of a non-empty payload by the mapping's mode; the error text
// is what lastError shows.
Result<json::Value> decode_payload(const SubscribeMode& mode, std::string_view payload);

// The payload as a debug line shows it: "(empty)", "(binary N bytes)", or the
// text in double quotes, line feeds as spaces, cut after 200 bytes with "...".
std::string payload_preview(std::string_view payload);

// "AtMostOnce", "AtLeastOnce", "ExactlyOnce".
const char* qos_name(std::uint8_t qos);

// Size of a PUBLISH packet with this topic and payload (fixed header included).
std::size_t publish_packet_size(std::size_t topic_len, std::size_t payload_len, std::uint8_t qos);

}  // namespace tavik::mqtt

#pragma once
// Display names of the codec's enumerations. Object type names in the library
// carry the prefix "Object" and property names "Prop"; the model keys use them
// without it.
#include <cstdint>
#include <string>

namespace bacnet_codec {

// "AnalogValue", or "Reserved" (57..127), "Proprietary" (128..1023), "Invalid".
const char* object_type_name(std::uint32_t type);
// "ObjectAnalogValue"; the sentinels stay unprefixed.
std::string object_type_full_name(std::uint32_t type);
// "PresentValue", or "Reserved" (492..511), "Unknown" (unassigned, 512 and above).
const char* property_name(std::uint32_t property);
std::string property_full_name(std::uint32_t property);
// nullptr when the number is not an engineering unit.
const char* units_name(std::uint32_t units);
// "Device", or "Proprietary(64)"; nullptr for 8..63.
std::string error_class_name(std::uint32_t error_class);
// "Timeout", or "Proprietary(300)"; empty for 206..255.
std::string error_code_name(std::uint32_t error_code);

// The smaller enumerations; nullptr for a number without a name.
const char* event_state_name(std::uint32_t v);
const char* binary_name(std::uint32_t v);
const char* notify_type_name(std::uint32_t v);
const char* logging_type_name(std::uint32_t v);
const char* message_priority_name(std::uint32_t v);
const char* bvlc_function_name(std::uint32_t v);
const char* network_message_name(std::uint32_t v);
const char* confirmed_service_name(std::uint32_t v);

}  // namespace bacnet_codec

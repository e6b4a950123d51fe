/*
 * Turns BACnet protocol numbers into display text by searching sorted tables. What an unlisted
 * number yields depends on the lookup: a range word such as "Reserved", a "Proprietary(n)" string,
 * an empty string or a null pointer. Callers must handle the form that their lookup returns.
 */
#include "bacnet_codec/names.hpp"

#include <algorithm>

#include "names_table.hpp"

namespace bacnet_codec {
namespace detail {
// The entries must be sorted by ascending number, because this is a binary search. For a number in
// a gap, lower_bound stops at the next larger entry, hence the equality test.
const char* NameTable::find(std::uint32_t number) const {
    const NameEntry* end = entries + size;
    const NameEntry* it =
        std::lower_bound(entries, end, number, [](const NameEntry& e, std::uint32_t n) { return e.number < n; });
    return it != end && it->number == number ? it->name : nullptr;
}
}  // namespace detail

using namespace detail;

const char* object_type_name(std::uint32_t type) {
    if (const char* n = object_type_names.find(type)) return n;
    // Ranges are tried after the table, so a listed number keeps its own name.
    if (type >= 57 && type <= 127) return "Reserved";
    if (type >= 128 && type <= 1023) return "Proprietary";
    return "Invalid";
}

std::string object_type_full_name(std::uint32_t type) {
    // The prefix goes on table names alone: 2 gives "ObjectAnalogValue", but 60 gives plain
    // "Reserved".
    if (const char* n = object_type_names.find(type)) return std::string("Object") + n;
    return object_type_name(type);
}

const char* property_name(std::uint32_t property) {
    if (const char* n = property_names.find(property)) return n;
    if (property >= 492 && property <= 511) return "Reserved";
    return "Unknown";
}

std::string property_full_name(std::uint32_t property) {
    if (const char* n = property_names.find(property)) return std::string("Prop") + n;
    return property_name(property);
}

const char* units_name(std::uint32_t units) { return units_names.find(units); }

std::string error_class_name(std::uint32_t error_class) {
    if (const char* n = error_class_names.find(error_class)) return n;
    if (error_class >= 64) return "Proprietary(" + std::to_string(error_class) + ")";
    // An unlisted class below 64 gives an empty string, not a null pointer.
    return {};
}

std::string error_code_name(std::uint32_t error_code) {
    if (const char* n = error_code_names.find(error_code)) return n;
    if (error_code >= 256) return "Proprietary(" + std::to_string(error_code) + ")";
    return {};
}

// From here on an unlisted number gives nullptr, so check before building a std::string.
const char* event_state_name(std::uint32_t v) { return event_state_names.find(v); }
const char* binary_name(std::uint32_t v) { return binary_names.find(v); }
const char* notify_type_name(std::uint32_t v) { return notify_type_names.find(v); }
const char* logging_type_name(std::uint32_t v) { return logging_type_names.find(v); }
const char* message_priority_name(std::uint32_t v) { return message_priority_names.find(v); }
const char* bvlc_function_name(std::uint32_t v) { return bvlc_function_names.find(v); }
const char* network_message_name(std::uint32_t v) { return network_message_names.find(v); }
const char* confirmed_service_name(std::uint32_t v) { return confirmed_service_names.find(v); }

}  // namespace bacnet_codec

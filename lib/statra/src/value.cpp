/*
 * Brings JSON integers into one form and decides when two values count as equal. normalize_numbers
 * rewrites a tree in place so that an integer of zero or more is held unsigned. exact_equal walks
 * two trees together and demands the same type at every level. same_value loosens that for two
 * bare numbers and hands everything else to exact_equal, so 1 equals 1.0 while [1] differs from
 * [1.0].
 */
#include "statra/value.hpp"

#include <cstdint>
#include <limits>

namespace statra {

using Type = Value::value_t;

void normalize_numbers(Value& value) {
    switch (value.type()) {
        case Type::number_integer: {
            const auto i = value.get<std::int64_t>();
            // Zero and up become unsigned and negatives stay signed. Without this step exact_equal
            // would tell a signed 1 from an unsigned 1, since it compares types first.
            if (i >= 0) value = static_cast<std::uint64_t>(i);
            break;
        }
        case Type::array:
            for (auto& element : value) normalize_numbers(element);
            break;
        case Type::object:
            for (auto& member : value.items()) normalize_numbers(member.value());
            break;
        default:
            break;
    }
}

bool exact_equal(const Value& a, const Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Type::null:
            return true;
        case Type::boolean:
            return a.get<bool>() == b.get<bool>();
        case Type::number_integer:
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        case Type::number_unsigned:
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case Type::number_float:
            return a.get<double>() == b.get<double>();
        case Type::string:
            return a.get_ref<const Value::string_t&>() == b.get_ref<const Value::string_t&>();
        case Type::array: {
            const auto& x = a.get_ref<const Value::array_t&>();
            const auto& y = b.get_ref<const Value::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!exact_equal(x[i], y[i])) return false;
            }
            return true;
        }
        case Type::object: {
            const auto& x = a.get_ref<const Value::object_t&>();
            const auto& y = b.get_ref<const Value::object_t&>();
            if (x.size() != y.size()) return false;
            // The sizes are equal here, so j cannot run past its end. Walking in lockstep relies
            // on both maps keeping their keys in the same sorted order.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !exact_equal(i->second, j->second)) return false;
            }
            return true;
        }
        case Type::binary:
            return a == b;
        case Type::discarded:
            // A discarded value equals nothing, not even another discarded value.
            return false;
    }
    return false;
}

namespace {
// The three questions that decide how two numbers are compared.
struct NumberShape {
    bool fits_i64;
    bool is_u64;
    bool is_f64;
    bool operator==(const NumberShape&) const = default;
};

// A signed -1 gives {true, false, false}, an unsigned 5 {true, true, false}, and 1.5 {false,
// false, true}.
NumberShape shape(const Value& n) {
    switch (n.type()) {
        case Type::number_unsigned:
            return {n.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                    true, false};
        case Type::number_integer:
            return {true, false, false};
        default:
            return {false, false, true};
    }
}
}  // namespace

bool same_value(const Value& a, const Value& b) {
    if (!a.is_number() || !b.is_number()) return exact_equal(a, b);
    if (shape(a) == shape(b)) return exact_equal(a, b);  // same shape means same representation
    // Reached when the shapes differ, as with an unsigned 1 and 1.0, which both become 1.0 here.
    return a.get<double>() == b.get<double>();
}

}  // namespace statra

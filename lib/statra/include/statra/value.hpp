#pragma once
// The model value: nlohmann::json with std::map objects (members in ascending byte
// order of their names) and three number representations kept apart: unsigned for
// every non-negative integer, signed for negative integers only, and double.
#include <nlohmann/json.hpp>

namespace statra {

using Value = nlohmann::json;

// Turns every non-negative signed integer (as produced by Value(5) from an int) into
// the unsigned representation, at any depth. The parser already produces this form;
// values built in code may not.
void normalize_numbers(Value& value);

// Whether a write of `b` over `a` counts as no change. Two numbers are compared in
// their common representation when they agree on "fits a signed 64-bit integer",
// "is unsigned" and "is floating point", else both as doubles (5 == 5.0, but
// UINT64_MAX != -1). Any other pair, and everything inside arrays and objects, uses
// exact_equal.
bool same_value(const Value& a, const Value& b);

// Same kind and, for numbers, same representation and value, at any depth ([1] is not
// [1.0]). nlohmann's operator== is looser (1 == 1.0), so the model never uses it.
bool exact_equal(const Value& a, const Value& b);

}  // namespace statra

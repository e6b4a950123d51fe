#pragma once
// JSON text in and out for the model and every settings file.
//
// The reader's messages and positions follow the wording users of the HTTP API
// and the console already know ("EOF while parsing a value at line 1 column 0"),
// so the parser is our own rather than nlohmann's. Values are nlohmann::json:
// non-negative integers are number_unsigned, negative ones number_integer,
// everything with a fraction or exponent (or outside 64 bits) number_float.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tavik::json {

using Value = nlohmann::json;
// Records with declared fields are written in field order through this type.
using OrderedValue = nlohmann::ordered_json;

// Deepest nesting the reader accepts: the 128th open bracket fails with
// "recursion limit exceeded", long before the stack could run out.
inline constexpr int kMaxDepth = 128;

// Parses one JSON value; whitespace around it is allowed, anything else after
// it fails with "trailing characters". Duplicate keys: the last one wins.
// Errors read "{message} at line {l} column {c}".
Result<Value> parse(std::string_view text);

// Compact text without any spaces: {"a":1,"b":[true,null]}.
std::string to_compact(const Value& v);
std::string to_compact(const OrderedValue& v);
void append_compact(std::string& out, const Value& v);
// Two-space indentation, "key": value, empty containers as {} and [].
std::string to_pretty(const Value& v);
std::string to_pretty(const OrderedValue& v);

// Shortest text that reads back as the same double: 1.0, 0.1, 1e20, 1.5e-7,
// -0.0. Non-finite values give "null" (JSON has no spelling for them).
std::string format_double(double v);
void append_double(std::string& out, double v);

// A JSON string literal with quotes; bytes that are not valid UTF-8 become
// U+FFFD so that a writer never fails on text that came from a device.
void append_quoted(std::string& out, std::string_view s);

// How the reader names a value it did not expect: null, boolean `true`,
// integer `-1`, floating point `1.5`, string "abc", sequence, map.
std::string describe(const Value& v);

// Conversions between the model's sorted objects and field-ordered objects.
Value to_model(const OrderedValue& v);
OrderedValue to_ordered(const Value& v);

}  // namespace tavik::json

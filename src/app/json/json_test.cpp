/*
 * Pins the exact behaviour of the JSON reader and writer: error wording with line and column, the
 * nesting limit, the kind each number gets, and the text written for strings, doubles and
 * containers. Most tests walk a table of inputs and expected texts, or parse a literal and write
 * it back, so the reader and writer check each other. The expected strings are compared whole, so
 * changing a single word or column in a message fails a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.hpp"

namespace tj = tavik::json;

namespace {

// Folds success and failure into one string. An input that parses by mistake yields "ok: " and
// what was read, so the failed comparison shows the value instead of an empty error.
std::string parse_error(std::string_view text) {
    auto r = tj::parse(text);
    return r.ok() ? "ok: " + tj::to_compact(*r) : r.error();
}

TEST(JsonParse, SyntaxErrorsCarryMessageAndPosition) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"x", "expected value at line 1 column 1"},
        {"[+1]", "expected value at line 1 column 2"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"true false", "trailing characters at line 1 column 6"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"[\"ok\", \"\xe2\x82\"]", "invalid unicode code point at line 1 column 11"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
}

TEST(JsonParse, NestingIsLimitedWithoutExhaustingTheStack) {
    EXPECT_TRUE(tj::parse(std::string(127, '[') + std::string(127, ']')).ok());
    // The limit counts open brackets, so 127 levels pass and the 128th bracket fails at its own
    // column, before any closing bracket is read.
    EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    // A brace cannot be a key, so this input fails at its second byte and never gets near the
    // depth limit. The nested objects below need real keys to reach it.
    EXPECT_EQ(parse_error(std::string(100000, '{')), "key must be a string at line 1 column 2");
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
    // Each level is the five bytes {"a": so 127 levels take 635 bytes and the 128th brace is byte
    // 636.
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonParse, NumbersKeepTheirKind) {
    // The literals sit on both sides of the 64-bit limits: 2^64-1 stays unsigned and 2^64 becomes
    // a float, -2^63 stays an integer and one less becomes a float.
    auto v = tj::parse(R"([0, 7, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808,
                          -9223372036854775809, -0, 1.5, 1E2, 2e-3, 0.0])");
    ASSERT_TRUE(v.ok()) << v.error();
    const auto& a = *v;
    // This is the narrower check: in nlohmann, is_number_integer holds for unsigned values as
    // well.
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[2].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(a[3].is_number_float());
    EXPECT_DOUBLE_EQ(a[3].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE(a[4].is_number_integer());
    EXPECT_EQ(a[5].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_TRUE(a[7].is_number_float());
    // Integers have no negative zero, so -0 has to be a float to keep its sign. The sign bit is
    // tested because -0.0 compares equal to 0.0.
    EXPECT_TRUE(std::signbit(a[7].get<double>()));
    EXPECT_TRUE(a[8].is_number_float());
    // A fraction or exponent makes a float even when the value is whole, so 1E2 comes back as
    // 100.0 and not as 100.
    EXPECT_EQ(tj::to_compact(a),
              "[0,7,18446744073709551615,1.8446744073709552e19,-1,-9223372036854775808,"
              "-9.223372036854776e18,-0.0,1.5,100.0,0.002,0.0]");
}

TEST(JsonParse, StringsAndObjects) {
    auto v = tj::parse(" {\"b\": \"\\u00e9\\ud83d\\ude00\\/\\t\", \"a\": 1, \"a\": [true, false, null]} ");
    ASSERT_TRUE(v.ok()) << v.error();
    // The escapes d83d and de00 are a surrogate pair and join into one character, U+1F600, stored
    // as four UTF-8 bytes. The escaped slash loses its backslash.
    EXPECT_EQ((*v)["b"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/\t");
    // The last of two equal keys wins; members come out sorted.
    EXPECT_EQ(tj::to_compact(*v), "{\"a\":[true,false,null],\"b\":\"\xc3\xa9\xf0\x9f\x98\x80/\\t\"}");
    auto u = tj::parse("\"gr\xc3\xbc\xc3\x9f\"");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->get<std::string>(), "gr\xc3\xbc\xc3\x9f");
}

TEST(JsonWrite, CompactAndPretty) {
    auto v = tj::parse(R"({"d":[],"c":{},"a":[1,{"b":null}],"e":"x"})");
    ASSERT_TRUE(v.ok());
    // Value keeps its members sorted by key, so the output order differs from the input order.
    EXPECT_EQ(tj::to_compact(*v), R"({"a":[1,{"b":null}],"c":{},"d":[],"e":"x"})");
    EXPECT_EQ(tj::to_pretty(*v),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": \"x\"\n}");
    EXPECT_EQ(tj::to_pretty(tj::Value(5)), "5");
    EXPECT_EQ(tj::to_pretty(tj::Value::array()), "[]");
}

TEST(JsonWrite, StringEscapesAndInvalidUtf8) {
    // Some literals are split in two because a hex escape swallows every hex digit after it, and
    // the letter b is one. The string with an embedded NUL needs its explicit length, or it would
    // end at the NUL. A truncated sequence gives one replacement character, while an encoded
    // surrogate gives three, one for each byte.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain/é", "\"plain/é\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xe2\x82", "\"\xef\xbf\xbd\""},                                // truncated: one replacement
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tj::to_compact(tj::Value(c.in)), c.out);
        // Whatever is written reads back.
        EXPECT_TRUE(tj::parse(tj::to_compact(tj::Value(c.in))).ok());
    }
}

TEST(JsonWrite, FormatDouble) {
    // Fixed notation is expected from 0.00001 up to below 1e16, with ".0" added to whole numbers;
    // 1e-6 and 1e16 are the first values on either side to take an exponent. Negative zero keeps
    // its sign.
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {1.5e20, "1.5e20"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::nan(""), "null"},
        {INFINITY, "null"},
        {-INFINITY, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(tj::format_double(c.v), c.text);
}

TEST(JsonDescribe, UnexpectedValues) {
    EXPECT_EQ(tj::describe(tj::Value(nullptr)), "null");
    EXPECT_EQ(tj::describe(tj::Value(true)), "boolean `true`");
    // The explicit integer types choose the stored number kind, so the unsigned and the signed
    // branch are both covered.
    EXPECT_EQ(tj::describe(tj::Value(std::uint64_t{5})), "integer `5`");
    EXPECT_EQ(tj::describe(tj::Value(std::int64_t{-1})), "integer `-1`");
    EXPECT_EQ(tj::describe(tj::Value(1.5)), "floating point `1.5`");
    EXPECT_EQ(tj::describe(tj::Value(1e20)), "floating point `1e20`");
    // The text is escaped inside the quotes, which keeps a message on one line even if the value
    // holds a line feed.
    EXPECT_EQ(tj::describe(tj::Value("a\"b\n")), "string \"a\\\"b\\n\"");
    EXPECT_EQ(tj::describe(tj::Value::array()), "sequence");
    EXPECT_EQ(tj::describe(tj::Value::object()), "map");
}

}  // namespace

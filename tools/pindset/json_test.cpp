#include "json.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

using namespace pindset;

namespace {

struct CheckCase {
    std::string text;
    int ok;
    int type;
    int length;
    int count;
};

json_token check(const std::string& text, int* ok) {
    json_token t;
    *ok = json_check(text.data(), text.size(), &t);
    return t;
}

}  // namespace

TEST(JsonCheck, TopLevelValues) {
    const CheckCase cases[] = {
        {"", 0, 0, 0, 0},
        {"  \n\t", 0, 0, 0, 0},
        {"true", 1, kJsonTrue, 4, 0},
        {"false", 1, kJsonFalse, 5, 0},
        {" null ", 1, kJsonNull, 4, 0},
        {"42\n", 1, kJsonInteger, 2, 0},
        {"42", 1, kJsonInteger, 2, 0},
        {"+5", 1, kJsonInteger, 2, 0},
        {"-0", 1, kJsonInteger, 2, 0},
        {"1.", 1, kJsonReal, 2, 0},
        {"1.5e-3 ", 1, kJsonReal, 6, 0},
        {"2E7", 1, kJsonReal, 3, 0},
        {"01", 0, 0, 0, 0},
        {"0e5", 0, 0, 0, 0},
        {"1e", 0, 0, 0, 0},
        {"-", 0, 0, 0, 0},
        {"\"a\\u00e9\\n\"", 1, kJsonString, 11, 0},
        {"\"\xc3\xa9\"", 1, kJsonString, 4, 0},
        {"\"a\tb\"", 0, 0, 0, 0},
        {"\"a\nb\"", 0, 0, 0, 0},
        {"\"\\x\"", 0, 0, 0, 0},
        {"\"\\u12g4\"", 0, 0, 0, 0},
        {"{}", 1, kJsonObject, 2, 0},
        {"[]", 1, kJsonArray, 2, 0},
        {"{\"a\":1,\"b\":[1,2]}", 1, kJsonObject, 17, 2},
        {"[1, \"x\", {\"y\": null}]", 1, kJsonArray, 21, 3},
        {"{\"a\":1,}", 0, 0, 0, 0},
        {"[1,]", 0, 0, 0, 0},
        {"{\"a\" 1}", 0, 0, 0, 0},
        {"[1] x", 0, 0, 0, 0},
        {"[1] [2]", 0, 0, 0, 0},
        {"tru", 0, 0, 0, 0},
        {"nul", 0, 0, 0, 0},
        {"{\"a\":1]", 0, 0, 0, 0},
        {"[}", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int ok;
        json_token t = check(c.text, &ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            EXPECT_EQ(t.type, c.type) << c.text;
            EXPECT_EQ(t.length, c.length) << c.text;
            EXPECT_EQ(t.count, c.count) << c.text;
            EXPECT_EQ(t.start, c.text.data() + c.text.find_first_not_of(" \t\n")) << c.text;
        }
    }
}

TEST(JsonCheck, ControlBytesAndNulInsideTheLengthAreRefused) {
    const char with_nul[] = {'[', '1', '\0', ']'};
    EXPECT_EQ(json_check(with_nul, sizeof with_nul, nullptr), 0);
    EXPECT_EQ(json_check("[\x01]", 3, nullptr), 0);
    // The buffer ends where the caller says: no terminator is read.
    const char no_nul[] = {'[', '7', ']'};
    EXPECT_EQ(json_check(no_nul, sizeof no_nul, nullptr), 1);
}

TEST(JsonCheck, NestingLimit) {
    std::string ok = std::string(31, '[') + std::string(31, ']');
    std::string deep = std::string(32, '[') + std::string(32, ']');
    EXPECT_EQ(json_check(ok.data(), ok.size(), nullptr), 1);
    EXPECT_EQ(json_check(deep.data(), deep.size(), nullptr), 0);
}

TEST(JsonGet, MembersOfObjectInPlace) {
    std::string text = "{\"a\":1,\"b\":[1,2]}";
    json_token key, value;
    ASSERT_EQ(json_get(text.data(), text.size(), 0, &key, &value), 1);
    EXPECT_EQ(std::string(key.start, key.length), "\"a\"");
    EXPECT_EQ(value.type, kJsonInteger);
    EXPECT_EQ(std::string(value.start, value.length), "1");
    ASSERT_EQ(json_get(text.data(), text.size(), 1, &key, &value), 1);
    EXPECT_EQ(key.type, kJsonString);
    EXPECT_EQ(key.length, 3);
    EXPECT_EQ(value.type, kJsonArray);
    EXPECT_EQ(value.count, 2);
    EXPECT_EQ(std::string(value.start, value.length), "[1,2]");
    EXPECT_EQ(json_get(text.data(), text.size(), 2, &key, &value), 0);
}

TEST(JsonGet, ValueKindsAndCounts) {
    std::string text = R"({"s":"x y","n":-1.5e2,"o":{"p":1,"q":{}},"e":[],"t":true,"z":null})";
    struct {
        int index;
        int type;
        std::string raw;
        int count;
    } expect[] = {
        {0, kJsonString, "\"x y\"", 0}, {1, kJsonReal, "-1.5e2", 0}, {2, kJsonObject, R"({"p":1,"q":{}})", 2},
        {3, kJsonArray, "[]", 0},       {4, kJsonTrue, "true", 0},   {5, kJsonNull, "null", 0},
    };
    for (const auto& e : expect) {
        json_token key, value;
        ASSERT_EQ(json_get(text.data(), text.size(), e.index, &key, &value), 1) << e.index;
        EXPECT_EQ(value.type, e.type) << e.index;
        EXPECT_EQ(std::string(value.start, value.length), e.raw) << e.index;
        EXPECT_EQ(value.count, e.count) << e.index;
    }
}

TEST(JsonGet, LaterBrokenTextIsNotRead) {
    std::string text = "{\"a\":{\"gpio\":1}, !!!";
    json_token value;
    EXPECT_EQ(json_get(text.data(), text.size(), 0, nullptr, &value), 1);
    EXPECT_EQ(value.type, kJsonObject);
    EXPECT_EQ(json_get(text.data(), text.size(), 1, nullptr, &value), 0);
}

TEST(JsonGet, ArrayElementsHaveIndexKeys) {
    std::string text = "[10, 20 ,\"x\"]";
    json_token key, value;
    ASSERT_EQ(json_get(text.data(), text.size(), 1, &key, &value), 1);
    EXPECT_EQ(key.type, kJsonArrayIndex);
    EXPECT_EQ(key.start, nullptr);
    EXPECT_EQ(key.count, 1);
    EXPECT_EQ(std::string(value.start, value.length), "20");
    ASSERT_EQ(json_get(text.data(), text.size(), 2, &key, &value), 1);
    EXPECT_EQ(value.type, kJsonString);
}

TEST(JsonGetValue, NamesAndEquality) {
    std::string text = R"({"gpio":17,"mode":"out","gpio":2})";
    json_token v;
    ASSERT_EQ(json_get_value(text.data(), text.size(), "gpio", &v), 1);
    EXPECT_EQ(std::string(v.start, v.length), "17");
    EXPECT_EQ(json_value_isequal(text.data(), text.size(), "mode", "out"), 1);
    EXPECT_EQ(json_value_isequal(text.data(), text.size(), "mode", "ou"), 0);
    EXPECT_EQ(json_get_value(text.data(), text.size(), "missing", &v), 0);
    EXPECT_EQ(json_get_value("{}", 2, "a", &v), 0);
    EXPECT_EQ(json_get_value("[1]", 3, "a", &v), 0);
    EXPECT_EQ(json_value_strdup(text.data(), text.size(), "mode").value_or("-"), "out");
    EXPECT_FALSE(json_value_strdup(text.data(), text.size(), "gpio"));
}

TEST(JsonNumbers, BaseFromPrefix) {
    auto tok = [](const char* s, int type) { return json_token{type, s, static_cast<int>(std::strlen(s)), 0}; };
    EXPECT_EQ(json_int(tok("42", kJsonInteger)), 42);
    EXPECT_EQ(json_int(tok("-7", kJsonInteger)), -7);
    EXPECT_EQ(json_int(tok("\"0x1F\"", kJsonString)), 31);
    EXPECT_EQ(json_int(tok("\"017\"", kJsonString)), 15);
    EXPECT_EQ(json_int(tok("\"\"", kJsonString)), 0);
    EXPECT_EQ(json_int(tok("\"", kJsonString)), 0);
    EXPECT_EQ(json_int(tok("12abc", kJsonInteger)), 12);
    // Only 31 bytes are converted.
    EXPECT_EQ(json_int(tok("1000000000000000000000000000000123", kJsonInteger)), INT64_MAX);
    EXPECT_DOUBLE_EQ(json_double(tok("1.5e2", kJsonReal)), 150.0);
    EXPECT_DOUBLE_EQ(json_double(tok("\"2.25\"", kJsonString)), 2.25);
}

TEST(JsonDecodeString, OneCharacter) {
    struct {
        std::string bytes;
        std::size_t used;
        std::uint32_t cp;
    } cases[] = {
        {"a", 1, 'a'},           {"\xc3\xa9", 2, 0xE9},       {"\xe2\x82\xac", 3, 0x20AC},
        {"\xf0\x9f\x98\x80", 4, 0x1F600}, {"\xc3", 1, 0xC3},  {"\\n", 2, 0x0A},
        {"\\/", 2, '/'},         {"\\u00E9", 6, 0xE9},        {"\\u00E", 1, '\\'},
        {"\\q", 1, '\\'},        {"\\", 1, '\\'},
    };
    for (const auto& c : cases) {
        std::uint32_t cp = 0;
        EXPECT_EQ(json_decode_string(c.bytes.data(), c.bytes.size(), &cp), c.used) << c.bytes;
        EXPECT_EQ(cp, c.cp) << c.bytes;
    }
    std::uint32_t cp = 0;
    EXPECT_EQ(json_decode_string("x", 0, &cp), 0u);
    EXPECT_EQ(hex_to_utf8('f'), 15);
    EXPECT_EQ(hex_to_utf8('B'), 11);
    EXPECT_EQ(hex_to_utf8('g'), 0);
}

TEST(StrToJson, EscapesAndNeverSplitsAPair) {
    char out[64];
    EXPECT_EQ(strtojson(out, "a\"b\\c\n\r\t", sizeof out), 13u);
    EXPECT_STREQ(out, "a\\\"b\\\\c\\n\\r\\t");
    EXPECT_EQ(strtojson(out, "\xe9", sizeof out), 2u);
    EXPECT_STREQ(out, "\xc3\xa9");
    EXPECT_EQ(strtojson(out, "\"\"", 4), 2u);
    EXPECT_STREQ(out, "\\\"");
    EXPECT_EQ(strtojson(out, "abc", 3), 2u);
    EXPECT_STREQ(out, "ab");
    out[0] = 'x';
    EXPECT_EQ(strtojson(out, "abc", 0), 0u);
    EXPECT_EQ(out[0], 'x');
}

/*
 * Runs a table of JSON texts through server_value_from_json and checks both outcomes: an accepted
 * value by the registers it encodes to and by a silent log, a refused one by exactly one log line
 * with the expected text. The log capture is emptied before each conversion and read right after
 * it, so the lines belong to that case alone.
 */
#include "modbus_tcp_server/value_convert.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "test_support/log_capture.hpp"

namespace tavik::modbus {
namespace {

struct Case {
    const char* json;
    DataType type;
    // The list also picks the checks: when it is filled, message and detail are not compared and
    // stay empty.
    std::vector<uint16_t> registers;  // empty: refused
    const char* message;              // the refusal's log message
    const char* detail;               // the refusal's detail
};

TEST(ServerValueFromJson, AcceptsWhatFitsAndLogsTheRest) {
    auto& logs = test_support::LogCapture::get();
    // Registers are listed high word first: 70000 is 1 * 65536 + 4464, hence {1, 4464}. -2.5
    // rounds away from zero to -3, which is 0xFFFD. An 8-bit value fills the low byte only, so
    // -128 is 0x0080 without sign extension. 1e20 and -1e300 lie beyond 2^64 and cover the
    // saturated branch.
    const Case cases[] = {
        {"true", DataType::Bool, {1}, "", ""},
        {"false", DataType::Bool, {0}, "", ""},
        {"1", DataType::Bool, {}, "Invalid value type (expected boolean)", "path=/a addr=7 value=1"},
        {"1234", DataType::UInt16, {1234}, "", ""},
        {"70000", DataType::UInt16, {}, "Value out of range (expected uint16)", "path=/a addr=7 value=70000 range=0..65535"},
        {"\"7\"", DataType::UInt16, {}, "Invalid value type (expected uint16)", "path=/a addr=7 value=\"7\""},
        {"true", DataType::UInt16, {}, "Invalid value type (expected uint16)", "path=/a addr=7 value=true"},
        {"-1", DataType::UInt8, {}, "Value out of range (expected uint8)", "path=/a addr=7 value=-1 range=0..255"},
        {"255", DataType::UInt8, {0x00FF}, "", ""},
        {"2.5", DataType::Int16, {3}, "", ""},
        {"-2.5", DataType::Int16, {0xFFFD}, "", ""},
        {"2.4", DataType::UInt16, {2}, "", ""},
        {"-32769", DataType::Int16, {}, "Value out of range (expected int16)", "path=/a addr=7 value=-32769 range=-32768..32767"},
        {"-128", DataType::Int8, {0x0080}, "", ""},
        {"70000", DataType::UInt32, {1, 4464}, "", ""},
        {"4294967296", DataType::UInt32, {}, "Value out of range (expected uint32)", "range=0..4294967295"},
        {"18446744073709551615", DataType::UInt64, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "", ""},
        {"1e20", DataType::UInt64, {}, "Value out of range (expected uint64)", "range=0..18446744073709551615"},
        {"-9223372036854775808", DataType::Int64, {0x8000, 0, 0, 0}, "", ""},
        {"-1e300", DataType::Int64, {}, "Value out of range (expected int64)",
         "range=-9223372036854775808..9223372036854775807"},
        {"-2147483648", DataType::Int32, {0x8000, 0x0000}, "", ""},
        {"1.5", DataType::Float, {0x3FC0, 0x0000}, "", ""},
        {"3", DataType::Float, {0x4040, 0x0000}, "", ""},
        {"1e39", DataType::Float, {}, "Value out of range (expected f32)", "path=/a addr=7 value="},
        {"null", DataType::Float, {}, "Invalid value type (expected float)", "path=/a addr=7 value=null"},
        {"\"00AB\"", DataType::Hex, {}, "Hex type not supported in modbus_value_from_json", "path=/a addr=7"},
    };
    for (const Case& c : cases) {
        logs.take();
        auto v = json::parse(c.json);
        // Stops the whole test on a bad table entry, because v is dereferenced next.
        ASSERT_TRUE(v.ok()) << c.json;
        // The context keeps a pointer to the parsed value, so v has to outlive the conversion.
        ValueLogContext ctx{"/a", 7, &*v};
        auto r = server_value_from_json(*v, c.type, ctx);
        auto lines = logs.take();
        if (c.registers.empty()) {
            EXPECT_FALSE(r.has_value()) << c.json;
            // Has to be fatal: the checks below index the first line.
            ASSERT_EQ(lines.size(), 1u) << c.json;
            EXPECT_EQ(lines[0].message, c.message) << c.json;
            // The detail is matched as a substring, so an entry may give just the part that
            // matters, such as the range, or stop before the printed number as 1e39 does.
            EXPECT_NE(lines[0].detail.value_or("").find(c.detail), std::string::npos) << c.json << ": " << lines[0].detail.value_or("");
        } else {
            ASSERT_TRUE(r.has_value()) << c.json;
            EXPECT_EQ(encode_register_value(*r, ByteOrder::BigEndian), c.registers) << c.json;
            EXPECT_TRUE(lines.empty()) << c.json;
        }
    }
}

}  // namespace
}  // namespace tavik::modbus

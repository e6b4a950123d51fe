#include <gtest/gtest.h>

#include "mqtt/client.hpp"
#include "mqtt/payload.hpp"
#include "mqtt/test_client.hpp"

namespace tavik::mqtt {
namespace {

using json::Value;

const SubscribeMode kJson{SubscribeMode::Kind::Json, ScalarType::String};
const SubscribeMode kHex{SubscribeMode::Kind::BinaryHex, ScalarType::String};
SubscribeMode scalar(ScalarType t) { return {SubscribeMode::Kind::Scalar, t}; }

TEST(MqttPayload, DecodeTable) {
    struct Case {
        SubscribeMode mode;
        std::string payload;
        std::optional<Value> value;  // none: the error below
        std::string error;
    } cases[] = {
        {scalar(ScalarType::Bool), "TrUe", Value(true), ""},
        {scalar(ScalarType::Bool), " 1 ", Value(true), ""},
        {scalar(ScalarType::Bool), "0", Value(false), ""},
        {scalar(ScalarType::Bool), "FALSE", Value(false), ""},
        {scalar(ScalarType::Bool), "yes", std::nullopt, "invalid bool"},
        {scalar(ScalarType::I64), "+42", Value(42), ""},
        {scalar(ScalarType::I64), "-9223372036854775808", Value(INT64_MIN), ""},
        {scalar(ScalarType::I64), "9223372036854775808", std::nullopt, "invalid i64"},
        {scalar(ScalarType::I64), "1.5", std::nullopt, "invalid i64"},
        {scalar(ScalarType::I64), "+-1", std::nullopt, "invalid i64"},
        {scalar(ScalarType::I64), "-", std::nullopt, "invalid i64"},
        {scalar(ScalarType::F64), "7", Value(7.0), ""},
        {scalar(ScalarType::F64), "-2.5e3", Value(-2500.0), ""},
        {scalar(ScalarType::F64), "+.5", Value(0.5), ""},
        {scalar(ScalarType::F64), "1e-400", Value(0.0), ""},
        {scalar(ScalarType::F64), "1e400", std::nullopt, "invalid f64"},
        {scalar(ScalarType::F64), "NaN", std::nullopt, "invalid f64"},
        {scalar(ScalarType::F64), "inf", std::nullopt, "invalid f64"},
        {scalar(ScalarType::F64), "0x10", std::nullopt, "invalid f64"},
        {scalar(ScalarType::F64), "1e", std::nullopt, "invalid f64"},
        {scalar(ScalarType::String), "  hello world \n", Value("hello world"), ""},
        {scalar(ScalarType::String), "   ", std::nullopt, "empty payload"},
        {scalar(ScalarType::String), "\xff\xfe", std::nullopt, "payload not utf8"},
        {kHex, std::string("\x01\xab\xff", 3), Value("01abff"), ""},
        {kHex, std::string("\0", 1), Value("00"), ""},
        {kJson, R"( {"b": 1, "a": [true, null]} )", Value{{"a", {true, nullptr}}, {"b", 1}}, ""},
        {kJson, "-3", Value(-3), ""},
    };
    for (const auto& k : cases) {
        auto r = decode_payload(k.mode, k.payload);
        if (k.value) {
            ASSERT_TRUE(r.ok()) << k.payload << ": " << r.error();
            EXPECT_EQ(*r, *k.value) << k.payload;
            EXPECT_EQ(r->type(), k.value->type()) << k.payload;
        } else {
            ASSERT_FALSE(r.ok()) << k.payload;
            EXPECT_EQ(r.error(), k.error) << k.payload;
        }
    }
    auto bad = decode_payload(kJson, "{\"a\":");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();
}

TEST(MqttPayload, EncodeTable) {
    struct Case {
        PayloadFormat format;
        Value value;
        std::optional<std::string> text;
    } cases[] = {
        {PayloadFormat::Scalar, Value("on \"x\""), "on \"x\""},
        {PayloadFormat::Json, Value("on"), "\"on\""},
        {PayloadFormat::Scalar, Value(nullptr), "null"},
        {PayloadFormat::Scalar, Value(true), "true"},
        {PayloadFormat::Scalar, Value(-5), "-5"},
        {PayloadFormat::Scalar, Value(1.0), "1.0"},
        {PayloadFormat::Scalar, Value{{"a", 1}}, std::nullopt},
        {PayloadFormat::Scalar, Value::array(), std::nullopt},
        {PayloadFormat::Json, Value{{"z", 1}, {"a", Value::array({1, "x"})}}, R"({"a":[1,"x"],"z":1})"},
    };
    for (const auto& k : cases) {
        auto r = encode_payload(k.format, k.value);
        if (k.text) {
            ASSERT_TRUE(r.ok()) << k.value.dump();
            EXPECT_EQ(*r, *k.text);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "non-scalar value");
        }
    }
}

TEST(MqttPayload, Preview) {
    EXPECT_EQ(payload_preview(""), "(empty)");
    EXPECT_EQ(payload_preview("\xff\x00\x01"), "(binary 1 bytes)");
    EXPECT_EQ(payload_preview(std::string("\xff\x00\x01", 3)), "(binary 3 bytes)");
    EXPECT_EQ(payload_preview("a\nb"), "\"a b\"");
    EXPECT_EQ(payload_preview(std::string(200, 'x')), "\"" + std::string(200, 'x') + "\"");
    EXPECT_EQ(payload_preview(std::string(201, 'x')), "\"" + std::string(200, 'x') + "...\"");
    // A two-byte character across byte 200 is left out whole.
    const std::string s = std::string(199, 'x') + "\u00e9" + "tail";
    EXPECT_EQ(payload_preview(s), "\"" + std::string(199, 'x') + "...\"");
}

TEST(MqttPayload, PacketSize) {
    EXPECT_EQ(publish_packet_size(1, 0, 0), 5u);        // 0x30 len 2 topic
    EXPECT_EQ(publish_packet_size(1, 122, 1), 2u + 127u);  // remaining 127: one length byte
    EXPECT_EQ(publish_packet_size(1, 123, 1), 3u + 128u);  // remaining 128: two length bytes
}

TEST(MqttPublish, OnlyTopicsAndPacketsTheBrokerCanTakeArePublishable) {
    struct Case {
        std::string topic;
        std::size_t payload;
        bool accepted;
    } cases[] = {
        {"a/b", 10, true},
        {"a/+", 1, false},
        {"a/#", 1, false},
        {"", 1, false},
        {"bad\xff", 1, false},
        {"big", kMaxPacketBytes, false},
        {"big", kMaxPacketBytes - 1 - 3 - 2 - 3 - 2, true},
    };
    for (const auto& k : cases) {
        auto ok = publishable(k.topic, std::string(k.payload, 'p'), 1);
        EXPECT_EQ(ok.ok(), k.accepted) << k.topic;
        if (!ok) {
            EXPECT_EQ(ok.error(), kQueueRefused);
        }
    }
}

TEST(MqttClientHandle, QueueRefusesWhatTheSessionCannotTake) {
    testing::TestClient client(2);
    ClientHandle& h = *client.handle;
    EXPECT_TRUE(h.subscribe("s", 0).ok());
    EXPECT_TRUE(h.subscribe("t", 2).ok());
    auto full = h.subscribe("u", 1);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), kQueueRefused);

    auto taken = client.drain();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].topic, "s");
    EXPECT_EQ(taken[1].topic, "t");
    EXPECT_EQ(taken[1].qos, 2);
    EXPECT_TRUE(client.drain().empty());
    // Taken requests make room again.
    EXPECT_TRUE(h.subscribe("u", 1).ok());

    h.close();
    EXPECT_FALSE(h.subscribe("s", 0).ok());
}

}  // namespace
}  // namespace tavik::mqtt

/*
 * Holds the packet functions to exact bytes, written as hex and, for the size limits, built in
 * memory. Received packets are run through check_packet and then decode_packet, as a client would,
 * so that a refusal can be pinned to the step that owns it. Encoded packets are compared with
 * their whole wire form, or with their first bytes where the payload is large. The edges of each
 * length field are tried from both sides.
 */
#include "mqtt/packet.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support/hex.hpp"

namespace tavik::mqtt {
namespace {

using test_support::hex;

// Rows run against the default limit. Several hold less than a packet on purpose, to show how
// early the verdict falls: one byte is enough to refuse a type.
TEST(MqttPacket, CheckJudgesTheFirstPacketFromItsFixedHeader) {
    enum Want { More, Done, Fail };
    struct Case {
        const char* bytes;
        Want want;
        // Not compared for Fail rows, whose 0 merely fills the field.
        std::size_t length;  // needed (More) or packet length (Done)
    } cases[] = {
        {"", More, 2},
        {"20", More, 2},
        {"2002", More, 4},
        {"2002 0000", Done, 4},
        {"2002 0000 d000", Done, 4},  // the next packet is not part of it
        {"d000", Done, 2},
        {"d001 00", Fail, 0},         // PINGRESP with a body
        {"2003 000000", Fail, 0},     // CONNACK of three bytes
        {"4001 00", Fail, 0},         // PUBACK without its identifier
        {"6202 0001", Done, 4},       // PUBREL carries flags 0010
        {"6002 0001", Fail, 0},
        {"2102 0000", Fail, 0},       // CONNACK with flags
        {"9002 0001", Fail, 0},       // SUBACK without a code
        {"9003 0001 01", Done, 5},
        {"b002 0001", Done, 4},       // UNSUBACK
        {"3002 0000", Done, 4},       // PUBLISH, QoS 0: the topic is judged by decode
        {"3203 000161", Fail, 0},     // QoS 1 without room for the identifier
        {"3602 0000", Fail, 0},       // QoS 3
        {"10", Fail, 0},              // CONNECT, SUBSCRIBE, PINGREQ, DISCONNECT and reserved types never come from a broker
        {"80", Fail, 0},
        {"c0", Fail, 0},
        {"e0", Fail, 0},
        {"00", Fail, 0},
        {"f0", Fail, 0},
        {"30ff", More, 3},
        {"30ffffff", More, 5},
        {"30ffffffff", Fail, 0},      // a fifth length byte
        {"30ffff7f", Fail, 0},        // 2,097,151 bytes announced
        {"30ffffff7f", Fail, 0},      // 268,435,455 bytes announced
        {"30fcff1f", More, 524288},   // exactly the limit: the body may come
        {"30fdff1f", Fail, 0},        // one byte over, refused before any of it
    };
    // The row's own hex text labels each expectation, since one loop serves the whole table.
    for (const auto& c : cases) {
        const auto bytes = hex(c.bytes);
        const PacketVerdict v = check_packet(bytes);
        switch (c.want) {
            case More:
                EXPECT_TRUE(v.need_more()) << c.bytes << ": " << v.error;
                EXPECT_EQ(v.length, c.length) << c.bytes;
                break;
            case Done:
                EXPECT_TRUE(v.complete()) << c.bytes << ": " << v.error;
                EXPECT_EQ(v.length, c.length) << c.bytes;
                break;
            case Fail:
                EXPECT_TRUE(v.failed()) << c.bytes;
                EXPECT_FALSE(v.error.empty()) << c.bytes;
                break;
        }
    }
    // The size reported is the whole packet: 524,285 bytes remaining and a header of 4.
    EXPECT_EQ(check_packet(hex("30fdff1f")).error, "PUBLISH packet of 524289 bytes over the limit of 524288 bytes");
    EXPECT_EQ(check_packet(hex("30ffffff7f")).error,
              "PUBLISH packet of 268435460 bytes over the limit of 524288 bytes");
    // The limit counts the fixed header too.
    EXPECT_TRUE(check_packet(hex("3006 0001 61 626364"), 8).complete());
    // Seven bytes remaining fit a limit of 8, but the two header bytes bring the packet to 9.
    EXPECT_TRUE(check_packet(hex("3007 0001 61 62636465"), 8).failed());
}

// Ties the encoder to the judge: the largest packet accepted is built by append_publish and must
// come back with its payload whole.
TEST(MqttPacket, PacketsAtTheLimitPassWhole) {
    std::string packet;
    // The 4 is the fixed header, whose length takes three bytes at this size, and the 3 is the
    // topic with its two length bytes.
    append_publish(packet, "t", std::string(kMaxPacketBytes - 4 - 3, 'p'), 0, false, 0);
    ASSERT_EQ(packet.size(), kMaxPacketBytes);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
    // One byte short must ask for more and not fail, as the size itself is allowed.
    EXPECT_TRUE(check_packet(bytes.first(kMaxPacketBytes - 1)).need_more());
    ASSERT_TRUE(check_packet(bytes).complete());
    auto decoded = decode_packet(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(std::get<PublishIn>(*decoded).payload.size(), kMaxPacketBytes - 7);
}

TEST(MqttPacket, DecodeReadsTheFields) {
    // Decoded texts and codes are views, so the bytes must outlive the lambda; the static vector
    // keeps them. The next call replaces its contents, so views from one result have to be checked
    // before another packet is decoded.
    auto one = [](const char* text) {
        static std::vector<std::uint8_t> keep;
        keep = hex(text);
        EXPECT_TRUE(check_packet(keep).complete()) << text;
        return decode_packet(keep);
    };
    // Bit 0 of the first body byte is the session flag and the second byte is the code.
    auto connack = one("2002 0105");
    ASSERT_TRUE(connack);
    EXPECT_TRUE(std::get<Connack>(*connack).session_present);
    EXPECT_EQ(std::get<Connack>(*connack).code, 5);

    auto p0 = one("3007 0003 612f62 7879");
    ASSERT_TRUE(p0);
    const auto& m0 = std::get<PublishIn>(*p0);
    EXPECT_EQ(m0.topic, "a/b");
    EXPECT_EQ(m0.payload, "xy");
    EXPECT_EQ(m0.qos, 0);
    EXPECT_FALSE(m0.retain);

    // The low half 0xd is binary 1101: DUP, QoS 2 in the middle two bits, and retain. The
    // identifier 1234 sits between topic and payload.
    auto p2 = one("3d06 0001 61 1234 7a");  // QoS 2, retain, dup
    ASSERT_TRUE(p2);
    const auto& m2 = std::get<PublishIn>(*p2);
    EXPECT_EQ(m2.qos, 2);
    EXPECT_TRUE(m2.retain);
    EXPECT_TRUE(m2.dup);
    EXPECT_EQ(m2.packet_id, 0x1234);
    EXPECT_EQ(m2.payload, "z");

    // The five body bytes are used up by the topic and identifier, which leaves a payload of
    // length 0 and no error.
    auto empty_payload = one("3205 0001 61 0001");
    ASSERT_TRUE(empty_payload);
    EXPECT_EQ(std::get<PublishIn>(*empty_payload).payload, "");

    // Three codes, one per byte after the identifier, with the refusal 0x80 passed on as it came.
    auto suback = one("9005 000a 00 01 80");
    ASSERT_TRUE(suback);
    const auto& s = std::get<Suback>(*suback);
    EXPECT_EQ(s.packet_id, 10);
    EXPECT_EQ(std::vector<std::uint8_t>(s.codes.begin(), s.codes.end()), (std::vector<std::uint8_t>{0, 1, 0x80}));

    auto pubrel = one("6202 1234");
    ASSERT_TRUE(pubrel);
    EXPECT_EQ(std::get<Ack>(*pubrel).type, PacketType::Pubrel);
    EXPECT_EQ(std::get<Ack>(*pubrel).packet_id, 0x1234);
    EXPECT_TRUE(std::holds_alternative<Pingresp>(*one("d000")));

    // Each of these has an acceptable fixed header, so check_packet passes it and the refusal must
    // come from decode_packet. In the last, four body bytes meet the QoS 1 minimum, yet a topic of
    // 3 and its identifier need 7.
    for (const char* bad : {
             "3004 0005 6162",       // topic longer than the packet
             "3205 0001 61 0000",    // QoS 1 with identifier 0
             "3002 0000",            // empty topic
             "3003 0001 ff",         // topic not UTF-8
             "3003 0001 00",         // NUL in the topic
             "3204 0003 6162",       // the identifier cut off by the topic
         }) {
        EXPECT_FALSE(one(bad)) << bad;
    }
}

TEST(MqttPacket, EncodersWriteTheWireForm) {
    ConnectFields full;
    full.client_id = "tavik";
    full.keepalive_sec = 60;
    full.username = "u";
    full.password = "p";
    full.will = Will{"w", "x", 1, true};
    auto connect = encode_connect(full);
    ASSERT_TRUE(connect) << connect.error();
    // The remaining length 1d is 29: 10 fixed, 7 for the client id, 6 for the will, 3 for the user
    // name and 3 for the password. Flags ec join user name, password, retained will at QoS 1 and
    // the will bit.
    EXPECT_EQ(test_support::to_hex(*connect, "", test_support::HexCase::lower), "101d00044d51545404ec003c0005746176696b000177000178000175000170");

    ConnectFields bare;
    bare.client_id = "c";
    bare.keepalive_sec = 65535;
    bare.clean_session = true;
    // With no optional fields the length is 10 + 3 = 13 and the flags hold the clean session bit
    // alone.
    EXPECT_EQ(test_support::to_hex(*encode_connect(bare), "", test_support::HexCase::lower), "100d00044d5154540402ffff000163");

    // All packets go into one string, so this also shows that the appenders leave earlier bytes as
    // they were.
    std::string out;
    append_publish(out, "a/b", "xy", 0, false, 0);
    append_publish(out, "t", "", 2, true, 0x0102);
    // Sent again: DUP for QoS 1 and 2, never for QoS 0.
    append_publish(out, "t", "z", 1, false, 9, true);
    append_publish(out, "t", "z", 0, false, 0, true);
    append_subscribe(out, 7, "in/x", 1);
    append_ack(out, PacketType::Puback, 0x0304);
    append_ack(out, PacketType::Pubrel, 5);
    append_pingreq(out);
    EXPECT_EQ(test_support::to_hex(out, "", test_support::HexCase::lower),
              "30070003612f627879"
              "35050001740102"
              "3a0600017400097a"
              "30040001747a"
              "82090007" "0004696e2f78" "01"
              "40020304"
              "62020005"
              "c000");
    std::string big;
    // 16,382 is 127 * 128 + 126, so the bytes are 126 with the top bit set, fe, and then 7f. One
    // group more would start at 16,384.
    append_publish(big, "t", std::string(16384 - 5, 'p'), 0, false, 0);  // remaining 16,382 in two bytes
    EXPECT_EQ(test_support::to_hex(big.substr(0, 3), "", test_support::HexCase::lower), "30fe7f");
}

TEST(MqttPacket, ConnectRefusesFieldsThatDoNotFit) {
    // One byte beyond what a two-byte length can express; fits is the largest that it can.
    const std::string long_text(65536, 'a');
    const std::string fits(65535, 'a');
    ConnectFields f;
    f.client_id = "c";
    f.username = fits;
    f.password = fits;
    f.will = Will{"w", fits, 0, false};
    // Three texts at their maximum pass together, so the limit holds per field and not for their
    // sum.
    EXPECT_TRUE(encode_connect(f));
    // Each round starts from the accepted fields and lengthens a single one, so the refusal can
    // have no other cause.
    for (int field = 0; field < 4; ++field) {
        ConnectFields g = f;
        if (field == 0) g.client_id = long_text;
        if (field == 1) g.username = long_text;
        if (field == 2) g.password = long_text;
        if (field == 3) g.will->payload = long_text;
        EXPECT_FALSE(encode_connect(g)) << field;
    }

    EXPECT_TRUE(valid_publish_topic("a/b"));
    // The explicit size 3 keeps the NUL inside the view, which would otherwise end at it. The byte
    // ff cannot occur in UTF-8.
    for (std::string_view bad : {std::string_view(""), std::string_view("a/+"), std::string_view("#"),
                                 std::string_view("a\0b", 3), std::string_view("\xff")})
        EXPECT_FALSE(valid_publish_topic(bad)) << bad;
    EXPECT_FALSE(valid_publish_topic(long_text));
    // Wildcards are what separates the two validators: a filter may hold them, a publish topic may
    // not.
    EXPECT_TRUE(valid_topic_filter("a/+/#"));
    EXPECT_FALSE(valid_topic_filter(""));
}

}  // namespace
}  // namespace tavik::mqtt

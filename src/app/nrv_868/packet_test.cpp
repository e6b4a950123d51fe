#include <gtest/gtest.h>

#include "nrv_868/packet.hpp"
#include "test_support/hex.hpp"

namespace tavik::nrv868 {
namespace {

using test_support::hex;

// Packets built with an independent CRC-32 (zlib's, inverted).
constexpr const char* kFull = "02 47 AA BB 56 FF FF FF 01 23 45 07 00 00 20 00 FF 38 10 FF 02 01 17 30 00 0C E4 C5 3D 32 95";
constexpr const char* k17 = "02 28 00 00 56 FF FF FF 00 00 09 03 00 FB E7 16 9A";
constexpr const char* kInvalidRssi = "02 97 AA BB 56 FF FF FF 00 00 09 04 00 00 7B 66 33 7A";

TEST(Nrv868Packet, Decoding) {
    auto full = parse_packet(hex(kFull));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->address, 0x012345u);
    EXPECT_EQ(full->packet_id, 7);
    EXPECT_EQ(full->rssi, -71.0f);
    EXPECT_EQ(full->temperature, -2.0f);
    EXPECT_EQ(full->battery_voltage, 7.5f);
    EXPECT_EQ(full->version, 1.23f);
    EXPECT_EQ(full->voltage, 3.3f);
    auto v = status_value(*full, 1234);
    EXPECT_EQ(v.dump(),
              R"({"batteryVoltage":7.5,"packet_id":7,"rssi":-71.0,"signal":"weak","temperature":-2.0,"updated":1234,)"
              R"("version":1.2300000190734863,"voltage":3.299999952316284})");
    EXPECT_EQ(rssi_text(full->rssi), "-71");

    auto short17 = parse_packet(hex(k17));
    ASSERT_TRUE(short17);
    EXPECT_EQ(short17->address, 9u);
    auto s = status_value(*short17, 0);
    for (const char* key : {"temperature", "voltage", "batteryVoltage", "version"}) EXPECT_TRUE(s[key].is_null()) << key;
    EXPECT_EQ(s["signal"], "excellent");

    auto invalid = parse_packet(hex(kInvalidRssi));
    ASSERT_TRUE(invalid);
    EXPECT_EQ(signal_class(invalid->rssi), "Invalid RSSI value");
}

TEST(Nrv868Packet, Rejects) {
    auto with = [](const char* text, size_t at, uint8_t b) {
        auto p = hex(text);
        p[at] = b;
        return p;
    };
    auto full = hex(kFull);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        Reject want;
    } cases[] = {
        {"empty", {}, Reject::Short},
        {"16 bytes", std::vector<uint8_t>(full.begin(), full.begin() + 16), Reject::Short},
        {"start byte", with(kFull, 0, 0x03), Reject::BadStart},
        {"payload byte", with(kFull, 20, 0x03), Reject::BadCrc},
        {"crc byte", with(kFull, full.size() - 1, 0x00), Reject::BadCrc},
        {"truncated", std::vector<uint8_t>(full.begin(), full.end() - 1), Reject::BadCrc},
        // A header byte changed together with a CRC that matches: the header check.
        {"header", hex("02 47 AA BB 57 FF FF FF 01 23 45 07 00 00 A3 FD 95 8F"), Reject::BadHeader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_packet(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST(Nrv868Packet, SignalClasses) {
    struct Case {
        float rssi;
        const char* want;
    } cases[] = {{-0.0f, "excellent"}, {-49, "excellent"}, {-50, "good"},  {-59, "good"},
                 {-60, "fair"},        {-69, "fair"},      {-70, "weak"},  {-84, "weak"},
                 {-85, "very weak"},   {-150, "very weak"}, {-151, "Invalid RSSI value"}, {-255, "Invalid RSSI value"}};
    for (const auto& c : cases) EXPECT_EQ(signal_class(c.rssi), c.want) << c.rssi;
    EXPECT_EQ(rssi_text(-0.0f), "-0");
}

TEST(Nrv868Packet, RecordsReachingIntoTheCrcAndRepeats) {
    // A 0x30 record starting one byte before the CRC reads its value from the
    // CRC bytes; a repeated type keeps the later record.
    std::vector<uint8_t> p = hex("02 10 00 00 56 FF FF FF 00 00 05 01 00 00 20 00 00 64 20 00 00 C8 30");
    const uint32_t crc = crc32_jamcrc(p);
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(crc >> s));
    auto r = parse_packet(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->temperature, 2.0f);
    ASSERT_TRUE(r->voltage);
    EXPECT_EQ(*r->voltage, static_cast<float>((p[p.size() - 3] << 8) | p[p.size() - 2]) / 1000.0f);
}

TEST(Nrv868Packet, HexDump) {
    const uint8_t b[] = {0x02, 0xAB, 0x0F};
    EXPECT_EQ(hex_dump(b), "02 AB 0F \n");
}

}  // namespace
}  // namespace tavik::nrv868

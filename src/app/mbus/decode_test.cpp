// The application-layer decoder: published example telegrams with their
// decoded values, then one record at a time against what a user must see.
#include <gtest/gtest.h>

#include "mbus/decode.hpp"
#include "mbus/medium.hpp"
#include "mbus/test_hex.hpp"

namespace tavik::mbus {
namespace {

using nlohmann::json;
using test::cat;
using test::hex;
using test::long_header;

std::vector<uint8_t> user_data(const std::vector<uint8_t>& frame) { return {frame.begin() + 6, frame.end() - 2}; }

MbusReading decode_ok(const std::vector<uint8_t>& payload) {
    auto r = mbus_decode_single(payload);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : MbusReading{};
}

// A gas meter's RSP_UD with its published decoding: hottis.de, "M-Bus Master,
// Part 4 (Gas)", 2013 (ident 00526043, ACW, version 14, gas; fabrication number
// 10010376; the plain-text records "cust. ID" and "bat. time"; time point
// 10.09.2013 21:56; volume 3777 l; a manufacturer-flagged volume; volume of
// storage 1; manufacturer data after 0F).
TEST(MbusDecode, PublishedGasMeter) {
    const auto frame = hex(
        "68 56 56 68 08 40 72 43 60 52 00 77 04 14 03 CA 10 00 00 0C 78 76 03 01 10 0D 7C 08 44 49 20 2E 74 73 75 "
        "63 0A 30 30 30 30 30 30 30 30 30 30 04 6D 38 15 AA 19 02 7C 09 65 6D 69 74 20 2E 74 61 62 22 0C 04 13 C1 "
        "0E 00 00 04 93 7F 4E 01 00 00 44 13 5D 08 00 00 0F 01 00 1F DE 16");
    const MbusReading r = decode_ok(user_data(frame));
    EXPECT_EQ(r.serial, "00526043");
    EXPECT_EQ(r.manufacturer, "ACW");
    EXPECT_EQ(r.medium, "Gas");
    EXPECT_EQ(r.medium_code, 0x03);
    EXPECT_EQ(r.version, 0x14);
    EXPECT_FALSE(r.more_records_follow);
    EXPECT_EQ(r.values["fabricationNo"], json({{"value", 10010376.0}}));
    EXPECT_EQ(r.values["dateTime"], json({{"value", "2013-09-10T21:56"}}));
    EXPECT_DOUBLE_EQ(r.values["volume"]["value"].get<double>(), 3.777);
    EXPECT_EQ(r.values["volume"]["unit"], "m3");
    EXPECT_DOUBLE_EQ(r.values["volume2"]["value"].get<double>(), 0.334);
    EXPECT_DOUBLE_EQ(r.values["volumeS1"]["value"].get<double>(), 2.141);
    EXPECT_EQ(r.values["volumeS1"]["storage"], 1);
    EXPECT_EQ(r.values.size(), 5u);
    EXPECT_EQ(r.raw, json({{"0D-7C084449202E74737563", "30303030303030303030"},
                           {"02-7C09656D6974202E746162", 3106}}));
}

// A water meter's short telegram as its manual lists it (Honeywell Falcon MJ
// M-Bus operating instructions, 4.2.1: ident 12345678, "ELR", water; volume
// 28504,273 m3; time at readout 31.05.2008 23:50). The manual leaves the
// version open; 01 stands in for it.
TEST(MbusDecode, PublishedWaterMeter) {
    const MbusReading r =
        decode_ok(hex("72 78 56 34 12 92 15 01 07 2A 00 00 00 0C 13 73 42 50 28 04 6D 32 37 1F 15"));
    EXPECT_EQ(r.serial, "12345678");
    EXPECT_EQ(r.manufacturer, "ELR");
    EXPECT_EQ(r.medium, "Water");
    EXPECT_DOUBLE_EQ(r.values["volume"]["value"].get<double>(), 28504.273);
    EXPECT_EQ(r.values["dateTime"]["value"], "2008-05-31T23:50");
}

struct RecordCase {
    const char* record;
    const char* key;  // value key, or raw key when raw is set
    json value;       // expected MbusValue object (value entries) or raw value
    bool raw = false;
};

TEST(MbusDecode, OneRecord) {
    const RecordCase cases[] = {
        {"04 06 D2 04 00 00", "energy", {{"value", 1234.0}, {"unit", "kWh"}}},
        {"01 03 0C", "energy", {{"value", 12.0}, {"unit", "Wh"}}},
        {"01 07 0C", "energy", {{"value", 120.0}, {"unit", "kWh"}}},
        {"01 FB 01 0C", "energy", {{"value", 12.0}, {"unit", "MWh"}}},
        {"02 0B 05 00", "energy", {{"value", 5000.0}, {"unit", "J"}}},
        {"02 2B 64 00", "power", {{"value", 100.0}, {"unit", "W"}}},
        {"02 2E 64 00", "power", {{"value", 100.0}, {"unit", "kW"}}},
        {"02 33 05 00", "power", {{"value", 5000.0}, {"unit", "J"}}},
        {"05 2B 00 00 80 3F", "power", {{"value", 1.0}, {"unit", "W"}}},
        {"05 2B 00 00 C0 7F", "power", {{"value", nullptr}, {"unit", "W"}}},
        {"00 13", "volume", {{"value", nullptr}, {"unit", "m3"}}},
        {"02 6E 07 00", "hca", {{"value", 7.0}, {"unit", "HCA"}}},
        {"02 22 05 00", "onTime", {{"value", 5.0}, {"unit", "h"}}},
        {"02 24 05 00", "operatingTime", {{"value", 5.0}, {"unit", "s"}}},
        {"02 5A 5E 01", "flowTemp", {{"value", 35.0}, {"unit", "C"}}},
        {"02 5E 5E 01", "returnTemp", {{"value", 35.0}, {"unit", "C"}}},
        {"02 66 5E 01", "externalTemp", {{"value", 35.0}, {"unit", "C"}}},
        {"02 69 E8 03", "pressure", {{"value", 10.0}, {"unit", "bar"}}},
        {"02 FD 17 04 00", "errorFlags", {{"value", 4.0}}},
        {"02 FD 48 E8 03", "voltage", {{"value", 100.0}, {"unit", "V"}}},
        {"02 FD 59 0A 00", "current", {{"value", 0.01}, {"unit", "A"}}},
        {"02 FB 2D 88 13", "frequency", {{"value", 50.0}, {"unit", "Hz"}}},
        {"02 FB 5A 5E 01", "flowTemp", {{"value", 35.0}, {"unit", "°F"}}},
        {"02 06 FE FF", "energy", {{"value", -2.0}, {"unit", "kWh"}}},
        {"06 06 01 00 00 00 00 80", "energy", {{"value", -140737488355327.0}, {"unit", "kWh"}}},
        {"07 06 01 00 00 00 00 00 00 00", "energy", {{"value", 1.0}, {"unit", "kWh"}}},
        {"0E 06 12 90 78 56 34 12", "energy", {{"value", 123456789012.0}, {"unit", "kWh"}}},
        {"0A 06 34 F2", "energy", {{"value", -234.0}, {"unit", "kWh"}}},
        {"0A 06 3A 12", "energy", {{"value", "3A12"}, {"unit", "kWh"}}},
        {"0D 06 C2 34 12", "energy", {{"value", 1234.0}, {"unit", "kWh"}}},
        {"0D 06 D2 34 12", "energy", {{"value", -1234.0}, {"unit", "kWh"}}},
        {"0D 06 E3 01 00 80", "energy", {{"value", -8388607.0}, {"unit", "kWh"}}},
        {"0D 06 F0 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10", "energy",
         {{"value", "0102030405060708090A0B0C0D0E0F10"}, {"unit", "kWh"}}},
        // Volume flow: per hour, per minute (the unit falls to the parser's name of m).
        {"02 3B 13 01", "volumeFlow", {{"value", 0.275}, {"unit", "m3/h"}}},
        {"02 43 05 00", "volumeFlow", {{"value", 0.0005}, {"unit", "m"}}},
        {"92 10 3B 13 01", "volumeFlowMaxT1", {{"value", 0.275}, {"unit", "m3/h"}, {"function", "max"}, {"tariff", 1}}},
        {"A2 01 3B 13 01", "volumeFlowMinS2", {{"value", 0.275}, {"unit", "m3/h"}, {"function", "min"}, {"storage", 2}}},
        {"F2 80 40 3B 13 01", "volumeFlowErrS1U2",
         {{"value", 0.275}, {"unit", "m3/h"}, {"function", "error"}, {"storage", 1}, {"subunit", 2}}},
        // Multiplicative correction factor 10^-3 and 10^3 after the VIF.
        {"02 86 75 05 00", "energy", {{"value", 500.0}, {"unit", "Wh"}}},
        {"02 86 7D 05 00", "energy", {{"value", 5.0}, {"unit", "MWh"}}},
        // Dates and times.
        {"02 6C 07 33", "date", {{"value", "2024-03-07"}}},
        {"02 6C FF FF", "date", {{"value", "invalid"}}},
        {"02 6C 00 33", "date", {{"value", "invalid"}}},
        {"04 6D 05 0E 07 33", "dateTime", {{"value", "2024-03-07T14:05"}}},
        {"04 6D 3F 0E 07 33", "dateTime", {{"value", "invalid"}}},
        {"06 6D 09 05 0E 07 33 00", "dateTime", {{"value", "2024-03-07T14:05:09"}}},
        {"06 6D 3F 05 0E 07 33 00", "dateTime", {{"value", "2024-03-07T14:05"}}},
        {"03 6D 09 05 0E", "dateTime", {{"value", "14:05:09"}}},
        {"03 6D 09 3F 0E", "dateTime", {{"value", "invalid"}}},
        // Text arrives last character first; not UTF-8 reads as ISO 8859-1.
        {"0D 78 03 43 42 41", "fabricationNo", {{"value", "ABC"}}},
        {"0D 78 02 E9 41", "fabricationNo", {{"value", "A\xC3\xA9"}}},
        {"0C 78 76 03 01 10", "fabricationNo", {{"value", 10010376.0}}},
        // Raw entries: the unscaled number, or the data bytes.
        {"0C 1B 01 00 00 00", "0C-1B", 1, true},
        {"02 FD 0C 07 00", "02-FD0C", 7, true},
        {"0D FD 0C 02 41 42", "0D-FD0C", "4142", true},
        {"02 7F 01 02", "02-7F", 513, true},
        {"01 FF 80 01 05", "01-FF8001", 5, true},
        {"02 7A 05 00", "02-7A", 5, true},
        {"00 7E", "00-7E", "", true},
    };
    for (const auto& c : cases) {
        const auto payload = cat(long_header("12345678", "PAD", 1, 7), hex(c.record));
        const MbusReading r = decode_ok(payload);
        if (c.raw) {
            EXPECT_TRUE(r.values.empty()) << c.record;
            EXPECT_EQ(r.raw, json({{c.key, c.value}})) << c.record;
            continue;
        }
        EXPECT_TRUE(r.raw.empty()) << c.record;
        ASSERT_TRUE(r.values.contains(c.key)) << c.record << " gave " << r.values.dump();
        const json& got = r.values[c.key];
        if (c.value["value"].is_number_float() && got["value"].is_number_float()) {
            EXPECT_NEAR(got["value"].get<double>(), c.value["value"].get<double>(),
                        std::abs(c.value["value"].get<double>()) * 1e-12)
                << c.record;
            json a = got, b = c.value;
            a.erase("value");
            b.erase("value");
            EXPECT_EQ(a, b) << c.record;
        } else {
            EXPECT_EQ(got, c.value) << c.record;
        }
    }
}

TEST(MbusDecode, PartExampleKeepsDoublePrecision) {
    const MbusReading r = decode_ok(cat(long_header("12345678", "PAD", 1, 7), hex("04 06 D2 04 00 00 04 13 2E 16 00 00")));
    EXPECT_EQ(r.values["energy"], json({{"value", 1234.0}, {"unit", "kWh"}}));
    EXPECT_EQ(r.values["volume"]["value"].get<double>(), 5678 * std::pow(10.0, -3));
}

TEST(MbusDecode, RepeatedKeysNeverOverwriteEachOther) {
    const auto header = long_header("12345678", "PAD", 1, 7);
    // Three instantaneous energies; storage 1 twice and storage 12 once
    // (DIF 84, DIFE 06: storage bits 1-4 = 6); two raw mass records.
    const MbusReading r = decode_ok(cat(header, hex("01 06 01 01 06 02 01 06 03 "
                                                    "41 06 04 41 06 05 84 06 06 06 00 00 00 "
                                                    "0C 1B 01 00 00 00 0C 1B 02 00 00 00")));
    EXPECT_EQ(r.values["energy"]["value"], 1.0);
    EXPECT_EQ(r.values["energy2"]["value"], 2.0);
    EXPECT_EQ(r.values["energy3"]["value"], 3.0);
    EXPECT_EQ(r.values["energyS1"]["value"], 4.0);
    EXPECT_EQ(r.values["energyS1_2"]["value"], 5.0);
    EXPECT_EQ(r.values["energyS12"]["value"], 6.0);
    EXPECT_EQ(r.values["energyS12"]["storage"], 12);
    EXPECT_EQ(r.values.size(), 6u);
    EXPECT_EQ(r.raw, json({{"0C-1B", 1}, {"0C-1B_2", 2}}));
}

TEST(MbusDecode, PagesMergeInOrder) {
    const auto header = long_header("12345678", "PAD", 1, 7);
    auto pages = mbus_decode_pages({cat(header, hex("01 06 01 2F 2F 1F")), cat(header, hex("01 06 02 3F 01 13 05"))});
    ASSERT_TRUE(pages.ok());
    EXPECT_TRUE((*pages)[0].more_records_follow);
    EXPECT_FALSE((*pages)[1].more_records_follow);
    const MbusReading both = mbus_merge_pages(*pages);
    EXPECT_FALSE(both.more_records_follow);
    EXPECT_EQ(both.values["energy"]["value"], 1.0);
    EXPECT_EQ(both.values["energy2"]["value"], 2.0);
    EXPECT_TRUE(mbus_merge_pages({(*pages)[0]}).more_records_follow);

    auto bad = mbus_decode_pages({cat(header, hex("01 06 01")), hex("7A 00 00 00 00")});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "response has no long transport header");
}

TEST(MbusDecode, Refusals) {
    struct Case {
        const char* payload;
        const char* error;
    } cases[] = {
        {"", "application layer: empty payload"},
        {"00 01 02", "application layer: unsupported CI field 0x00"},
        {"72 78 56 34", "application layer: long header needs 12 bytes, 3 present"},
        {"7A 01 00 00 00 04 06 D2 04 00 00", "response has no long transport header"},
        {"78 04 06 D2 04 00 00", "response has no long transport header"},
        {"50", "response has no long transport header"},
        {"72 78 56 34 12 24 40 01 07 55 00 00 05 04 06 D2 04 00 00", "response carries no data records"},
        {"72 78 56 34 12 00 00 01 07 55 00 00 00", "manufacturer: invalid manufacturer code 0x0000"},
        {"72 7A 56 34 12 24 40 01 07 55 00 00 00", "application layer: identification number is not BCD: 1234567A"},
        {"72 78 56 34 12 24 40 01 07 55 00 00 00 04 06 D2 04", "data record: record at offset 0 is truncated"},
        {"72 78 56 34 12 24 40 01 07 55 00 00 00 2F 84", "data record: record at offset 1 is truncated"},
        {"72 78 56 34 12 24 40 01 07 55 00 00 00 0D 06 FA 00", "data record: record at offset 0 has the reserved length byte 0xFA"},
        {"72 78 56 34 12 24 40 01 07 55 00 00 00 0D 06 05 41", "data record: record at offset 0 is truncated"},
        {"72 78 56 34 12 24 40 01 07 55 00 00 00 01 FD", "data record: record at offset 0 is truncated"},
        {"72 78 56 34 12 24 40 01 07 55 00 00 00 01 7D 01", "data record: record at offset 0 lacks its extended VIF"},
        {"72 78 56 34 12 24 40 01 07 55 00 00 00 81 80 80 80 80 80 80 80 80 80 80 06 01",
         "data record: record at offset 0 has more than 10 DIFEs"},
        {"72 78 56 34 12 24 40 01 07 55 00 00 00 01 86 80 80 80 80 80 80 80 80 80 80 00 01",
         "data record: record at offset 0 has more than 10 VIFEs"},
    };
    for (const auto& c : cases) {
        auto r = mbus_decode_records(hex(c.payload));
        ASSERT_FALSE(r.ok()) << c.payload;
        EXPECT_EQ(r.error(), c.error) << c.payload;
    }
}

TEST(MbusDecode, LinkIdentity) {
    const MbusLinkIdentity link{"87654321", "KAM", 0x1B, 0x16};
    auto page = mbus_decode_records(hex("7A 2C 00 00 00 04 13 2E 16 00 00"), link);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->serial, "87654321");
    EXPECT_EQ(page->manufacturer, "KAM");
    EXPECT_EQ(page->medium, "Cold water");
    EXPECT_EQ(page->version, 0x1B);
    EXPECT_EQ(page->values.size(), 1u);
    // A long header's own identity gives way to the link's.
    page = mbus_decode_records(cat(long_header("12345678", "PAD", 1, 7), hex("01 06 01")), link);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->serial, "87654321");
    EXPECT_EQ(mbus_decode_records(hex("7A 2C 00 10 05 04 13 2E 16 00 00"), link).error(),
              "response carries no data records");
    EXPECT_EQ(mbus_decode_records(hex("50"), link).error(), "response has no long transport header");
    EXPECT_TRUE(mbus_decode_records(hex("78 01 06 01"), link).ok());
}

TEST(MbusDecode, MediumNames) {
    const std::pair<uint8_t, const char*> cases[] = {
        {0x00, "Other"},       {0x02, "Electricity"}, {0x04, "Heat"},       {0x07, "Water"},
        {0x0D, "Heat"},        {0x0E, "Bus/System"},  {0x0F, "Unknown"},    {0x16, "Cold water"},
        {0x19, "A/D converter"}, {0x28, "Waste water"}, {0x37, "Unknown (0x37)"}, {0xFF, "Unknown (0xFF)"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(mbus_medium_name(code), name) << int(code);
}

}  // namespace
}  // namespace tavik::mbus

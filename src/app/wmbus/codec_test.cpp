// The wireless codec from bytes to payload: telegram parsing, the three
// decryptions against published vectors and against vectors made by an
// independent encoder (tests/blackbox/wmbus_telegrams.py, Python
// 'cryptography'), compact-frame layouts, the vendor decoder and the radio
// frame cutter.
#include <gtest/gtest.h>

#include "mbus/decode.hpp"
#include "mbus/test_hex.hpp"
#include "wmbus/compact.hpp"
#include "wmbus/crypto.hpp"
#include "wmbus/frame.hpp"
#include "wmbus/telegram.hpp"
#include "wmbus/vendor/apator162.hpp"

namespace tavik::wmbus {
namespace {

using mbus::test::hex;

constexpr const char* kKey = "000102030405060708090A0B0C0D0E0F";
constexpr const char* kOtherKey = "000102030405060708090A0B0C0D0E10";

// Amber Wireless AMB8426-M manual (V2.4, Nov. 2013), chapter 10.2, "Encryption
// with AES-128": meter AMB 12345678, version 0, water, key 00 01 .. 0F, one
// block in security mode 5 (configuration word 10 05, access number 35).
const auto kAmberMode5 = hex("1E 44 A2 05 78 56 34 12 00 03 7A 35 00 10 05 1E 34 C7 7C FE 6C 59 B1 54 B6 63 29 7F E6 C3 F7");
// The encryption fields of the configuration word read as zero afterwards.
const auto kAmberPlain = hex("7A 35 00 00 00 2F 2F 00 7C 08 54 53 45 54 20 43 4E 45 2F 2F 2F");

// Independent encoder (wmbus_telegrams.py): meter KAM 12345678, version 1B,
// water (07), access number 42, key kKey, records 0C 13 78563412 (volume
// 12345.678 m3) and 02 59 D007 (flow temperature 20.00 C).
// Mode 7: AFL with MCL 25, message counter 00000123, CMAC truncated to 8 bytes.
const auto kMode7 = hex(
    "30442D2C785634121B07900F002C252301000099162891CE8DCA7C7A4200100710C798F7D9145BACED4DCFC33362A19221");
// Extended link layer 8D (CC 20, ACC 11, session 01234567 with ENC 1), CTR,
// around the plain short-header telegram and around its mode 5 form.
const auto kEllPlain = hex("21442D2C785634121B078D2011674523210E0F54E1C150FC90022E34F5D4A2E2D3F6");
const auto kEllMode5 = hex("27442D2C785634121B078D201167452321249A54E1C140F9CC9C3B8B8E11CFF69016CCD44B808393");
const auto kRecords = hex("0C 13 78 56 34 12 02 59 D0 07");

ParsedTelegram parse_ok(const Bytes& t) {
    auto r = wmbus_parse_telegram(t);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : ParsedTelegram{};
}

Result<Bytes, ReadProblem> decrypt(const Bytes& t, std::optional<std::string_view> key) {
    auto parsed = wmbus_parse_telegram(t);
    if (!parsed) return Err{ReadProblem{0xEE, 0}};
    return wmbus_decrypt(*parsed, t, key);
}

Bytes payload_ok(const Bytes& t, std::optional<std::string_view> key) {
    auto r = decrypt(t, key);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : wmbus_problem_text(r.error()));
    return r.ok() ? *r : Bytes{};
}

std::string lock_of(const Bytes& t, std::optional<std::string_view> key) {
    auto r = decrypt(t, key);
    if (r.ok()) return "decrypted";
    return wmbus_lock_text(r.error()).value_or(wmbus_problem_text(r.error()));
}

TEST(WmbusPrimitives, PublishedVectors) {
    // RFC 4493, AES-CMAC examples 1 and 2.
    Key k{};
    const auto kb = hex("2b7e151628aed2a6abf7158809cf4f3c");
    std::copy(kb.begin(), kb.end(), k.begin());
    auto empty = aes_cmac(k, {});
    EXPECT_EQ(Bytes(empty.begin(), empty.end()), hex("bb1d6929e95937287fa37d129b756746"));
    auto one = aes_cmac(k, hex("6bc1bee22e409f96e93d7e117393172a"));
    EXPECT_EQ(Bytes(one.begin(), one.end()), hex("070a16b46b4d4144f79bdd9dd04a287c"));
    // NIST SP 800-38A F.5.1, CTR-AES128, first block.
    Bytes block = hex("6bc1bee22e409f96e93d7e117393172a");
    aes_ctr_crypt(k, [] {
        std::array<uint8_t, 16> iv{};
        const auto b = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        std::copy(b.begin(), b.end(), iv.begin());
        return iv;
    }(), block);
    EXPECT_EQ(block, hex("874d6191b620e3261bef6864990db6ce"));
}

TEST(WmbusParse, HeaderFailuresAndIdentity) {
    auto short_one = wmbus_parse_telegram(hex("09 44 21 04 78 56 34 12 01 07"));
    ASSERT_FALSE(short_one.ok());
    EXPECT_EQ(short_one.error(), "telegram of 10 bytes is too short");
    auto cut = wmbus_parse_telegram(hex("0A 44 21 04 78 56 34 12 01 07 7A"));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), "telegram ends inside its header (CI at 10)");
    // A layer whose own fields are cut short fails at its CI, not at the next one.
    for (const char* cut_layer : {"0E 44 21 04 78 56 34 12 01 07 90 01 00 2C 78", "0B 44 21 04 78 56 34 12 01 07 8C 20",
                                  "0F 44 21 04 78 56 34 12 01 07 8E 20 11 22 33 44",
                                  "10 44 21 04 78 56 34 12 01 07 8D 20 11 67 45 23"}) {
        auto r = wmbus_parse_telegram(hex(cut_layer));
        ASSERT_FALSE(r.ok()) << cut_layer;
        EXPECT_EQ(r.error(), "telegram ends inside its header (CI at 10)") << cut_layer;
    }
    // A 0x8C followed by nothing fails at the CI that should follow it.
    auto after = wmbus_parse_telegram(hex("0C 44 21 04 78 56 34 12 01 07 8C 20 11"));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), "telegram ends inside its header (CI at 13)");

    const auto t = parse_ok(hex("0B 44 21 04 78 56 34 12 01 07 78 00"));
    EXPECT_EQ(t.identity.meter_id(), "AAA-12345678");
    EXPECT_EQ(t.identity.version, 1);
    EXPECT_EQ(t.identity.device_type, 7);
    EXPECT_EQ(parse_ok(hex("0B 44 00 00 01 00 00 00 01 07 78 00")).identity.meter_id(), "0000-00000001");
}

TEST(WmbusParse, LayersAndProblems) {
    struct Case {
        const char* telegram;
        std::string problem;  // empty: none
        bool encrypted;
        std::size_t ci_offset;
    };
    const Case cases[] = {
        // Short header with configuration word 0500: mode 5, no blocks, plain.
        {"0F 44 21 04 78 56 34 12 01 07 7A 01 00 00 05 2F", "", false, 10},
        // 8D with ENC 0 is skipped as if it were not there.
        {"17 44 21 04 78 56 34 12 01 07 8D 20 11 67 45 23 01 AA BB 7A 01 00 00 00 2F", "", false, 19},
        // 8C is skipped.
        {"0F 44 21 04 78 56 34 12 01 07 8C 20 11 78 2F", "", false, 13},
        {"0E 44 21 04 78 56 34 12 01 07 A2 01 02 03", "it uses the manufacturer's own message format (A2)", false, 10},
        {"0E 44 21 04 78 56 34 12 01 07 51 01 02 03", "its message format 51 is not supported yet", false, 10},
        {"0E 44 21 04 78 56 34 12 01 07 8F 01 02 03", "its link layer format 8F is not supported yet", false, 10},
        {"12 44 21 04 78 56 34 12 01 07 8D 20 11 67 45 23 41 AA BB",
         "it encrypts at the link layer in a way that is not supported yet", true, 10},
        {"10 44 21 04 78 56 34 12 01 07 7A 01 00 10 03 00 00", "it uses security mode 3, which is not supported yet",
         true, 10},
        // Mode 7 without its authentication layer.
        {"10 44 21 04 78 56 34 12 01 07 7A 01 00 10 07 10 00", "it uses a form of security mode 7 that is not supported yet",
         true, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.telegram);
        const auto t = parse_ok(hex(c.telegram));
        EXPECT_EQ(t.problem ? wmbus_problem_text(*t.problem) : "", c.problem);
        EXPECT_EQ(t.encrypted, c.encrypted);
        EXPECT_EQ(t.ci_offset, c.ci_offset);
    }
    EXPECT_EQ(wmbus_cannot_read_text(ReadProblem{ReadProblem::ShortMessage, 0}),
              "Cannot be read yet: it sent a short message. Its readings appear after its next full message");
    EXPECT_EQ(wmbus_cannot_read_text(ReadProblem::key(ReadProblem::WrongKey)), std::nullopt);
    EXPECT_EQ(wmbus_lock_text(ReadProblem::key(ReadProblem::BadKey)), "badKey");
    EXPECT_EQ(wmbus_lock_text(ReadProblem{ReadProblem::EncryptedLength, 0}), std::nullopt);
}

TEST(WmbusDecrypt, PublishedMode5) {
    EXPECT_EQ(payload_ok(kAmberMode5, kKey), kAmberPlain);
    EXPECT_TRUE(parse_ok(kAmberMode5).encrypted);
    EXPECT_EQ(lock_of(kAmberMode5, kOtherKey), "wrongKey");
    EXPECT_EQ(lock_of(kAmberMode5, std::nullopt), "keyNeeded");
}

TEST(WmbusDecrypt, Mode7AndLinkLayerWithTheirRecords) {
    const Bytes expected = mbus::test::cat(hex("7A 42 00 00 00 2F 2F"), kRecords);
    const Bytes mode7 = payload_ok(kMode7, kKey);
    // The padding fill after the records stays; the decoder skips it.
    ASSERT_GE(mode7.size(), expected.size());
    EXPECT_EQ(Bytes(mode7.begin(), mode7.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(payload_ok(kEllPlain, kKey), mbus::test::cat(hex("7A 42 00 00 00"), kRecords));
    const Bytes ell5 = payload_ok(kEllMode5, kKey);
    EXPECT_EQ(Bytes(ell5.begin(), ell5.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);

    auto page = mbus::mbus_decode_records(mode7, mbus::MbusLinkIdentity{"12345678", "KAM", 0x1B, 0x07});
    ASSERT_TRUE(page.ok()) << page.error();
    const auto reading = mbus::mbus_merge_pages({*page});
    EXPECT_DOUBLE_EQ(reading.values["volume"]["value"].get<double>(), 12345.678);
    EXPECT_EQ(reading.values["volume"]["unit"], "m3");

    // A wrong key is found by the MAC in mode 7, by the payload CRC at the link layer.
    for (const Bytes* t : {&kMode7, &kEllPlain, &kEllMode5}) {
        EXPECT_EQ(lock_of(*t, kOtherKey), "wrongKey");
        EXPECT_EQ(lock_of(*t, "  "), "keyNeeded");
    }
    // A changed MAC byte, or a changed ciphertext byte, is refused with the right key too.
    Bytes bad_mac = kMode7;
    bad_mac[22] ^= 0x01;
    EXPECT_EQ(lock_of(bad_mac, kKey), "wrongKey");
    Bytes bad_data = kMode7;
    bad_data.back() ^= 0x01;
    EXPECT_EQ(lock_of(bad_data, kKey), "wrongKey");
}

TEST(WmbusDecrypt, KeyTexts) {
    struct Case {
        std::optional<std::string_view> key;
        std::string outcome;
    };
    const Case cases[] = {
        {"00-01-02-03:04:05:06:07 08 09 0a 0b 0c 0d 0e 0f", "decrypted"},
        {"  000102030405060708090A0B0C0D0E0F  ", "decrypted"},
        {"000102030405060708090A0B0C0D0E0", "badKey"},
        {"000102030405060708090A0B0C0D0E0F0", "badKey"},
        {"000102030405060708090A0B0C0D0E0G", "badKey"},
        {"   ", "keyNeeded"},
        {std::nullopt, "keyNeeded"},
    };
    for (const auto& c : cases) EXPECT_EQ(lock_of(kAmberMode5, c.key), c.outcome) << c.key.value_or("(none)");
}

TEST(WmbusDecrypt, LengthsThatDoNotFit) {
    // Mode 5 announcing two blocks but carrying one.
    Bytes more = kAmberMode5;
    more[13] = 0x20;
    EXPECT_EQ(lock_of(more, kKey), "its message says it holds more encrypted data than it carries");
    // Every cut of every vector either parses or fails with a text, never reads past its end.
    for (const Bytes* t : {&kAmberMode5, &kMode7, &kEllPlain, &kEllMode5}) {
        for (std::size_t n = 0; n < t->size(); ++n) {
            Bytes cut(t->begin(), t->begin() + static_cast<std::ptrdiff_t>(n));
            if (!cut.empty()) cut[0] = static_cast<uint8_t>(n - 1);
            (void)decrypt(cut, kKey);
        }
    }
}

TEST(WmbusCompact, LearnAndRebuild) {
    const Bytes full = mbus::test::cat(hex("78"), kRecords);
    // Signature: CRC of the headers 0C 13 02 59; data CRC: CRC of the records.
    const Bytes compact = mbus::test::cat(hex("79 C6 74 0B 81"), hex("78 56 34 12 D0 07"));
    Layouts layouts;
    EXPECT_FALSE(wmbus_rebuild_compact(layouts, compact));
    wmbus_learn_layout(layouts, full);
    wmbus_learn_layout(layouts, mbus::test::cat(hex("78"), hex("0C 13 11 11 11 11 02 59 00 00")));
    ASSERT_EQ(layouts.size(), 1u);
    EXPECT_EQ(layouts[0].signature, 0x74C6);
    EXPECT_EQ(wmbus_rebuild_compact(layouts, compact), full);
    // Trailing fill is accepted in both directions.
    EXPECT_EQ(wmbus_rebuild_compact(layouts, mbus::test::cat(compact, hex("2F 2F"))), full);
    wmbus_learn_layout(layouts, mbus::test::cat(full, hex("2F 2F")));
    EXPECT_EQ(layouts.size(), 1u);
    // A short header with its fill bytes before the signature.
    EXPECT_EQ(wmbus_rebuild_compact(layouts, mbus::test::cat(hex("7B 01 00 00 00 2F 2F C6 74 0B 81"),
                                                             hex("78 56 34 12 D0 07"))),
              full);

    struct Bad {
        const char* name;
        Bytes payload;
    };
    const Bad bad[] = {
        {"values changed", mbus::test::cat(hex("79 C6 74 0B 81"), hex("78 56 34 12 D1 07"))},
        {"unknown signature", mbus::test::cat(hex("79 C7 74 0B 81"), hex("78 56 34 12 D0 07"))},
        {"too few data", hex("79 C6 74 0B 81 78 56 34 12 D0")},
        {"junk left over", mbus::test::cat(compact, hex("00"))},
        {"no signature", hex("79 C6 74 0B")},
    };
    for (const auto& b : bad) EXPECT_FALSE(wmbus_rebuild_compact(layouts, b.payload)) << b.name;
}

TEST(WmbusCompact, WhatIsNotLearnedAndEviction) {
    Layouts layouts;
    wmbus_learn_layout(layouts, hex("78 0D 13 02 AA BB"));               // variable length
    wmbus_learn_layout(layouts, hex("78 0C 13 78 56 34 12 0F 01 02"));  // manufacturer data
    wmbus_learn_layout(layouts, hex("78 0C 13 78 56"));                 // data cut short
    wmbus_learn_layout(layouts, hex("78 2F 2F"));                       // nothing to learn
    wmbus_learn_layout(layouts, hex("78 84 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 80 13"));
    EXPECT_TRUE(layouts.empty());
    // Five formats: the first is forgotten; learning again moves a format to the newest place.
    for (uint8_t vif : {0x13, 0x14, 0x15, 0x16, 0x17}) wmbus_learn_layout(layouts, Bytes{0x78, 0x04, vif, 1, 2, 3, 4});
    ASSERT_EQ(layouts.size(), kMaxLayouts);
    EXPECT_EQ(layouts.front().entries[0].header, hex("04 14"));
    wmbus_learn_layout(layouts, hex("78 04 14 09 09 09 09"));
    EXPECT_EQ(layouts.back().entries[0].header, hex("04 14"));
    EXPECT_EQ(layouts.front().entries[0].header, hex("04 15"));
    // A plain-text unit is part of the header.
    Layouts text;
    wmbus_learn_layout(text, hex("78 02 7C 03 48 52 55 01 02"));
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].entries[0].header, hex("02 7C 03 48 52 55"));
    EXPECT_EQ(text[0].entries[0].data_length, 2u);
}

TEST(WmbusApator, VolumeRegister) {
    const Bytes head = hex("7A 01 00 00 00 2F 2F 11 22 33 44 55 66 77 88");
    auto r = apator_decode(mbus::test::cat(head, hex("10 40 E2 01 00")));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_DOUBLE_EQ(r->values["volume"]["value"].get<double>(), 123.456);
    EXPECT_EQ(r->values["volume"]["unit"], "m3");
    EXPECT_TRUE(r->raw.empty());
    // Registers before the volume are skipped by their lengths.
    auto skipped = apator_decode(mbus::test::cat(head, hex("A2 00 71 00 00 00 00 00 00 00 00 00 10 01 00 00 00")));
    ASSERT_TRUE(skipped.ok());
    EXPECT_DOUBLE_EQ(skipped->values["volume"]["value"].get<double>(), 0.001);
    for (const Bytes& bad : {mbus::test::cat(head, hex("89 00 10 40 E2 01 00")), mbus::test::cat(head, hex("10 40 E2 01")),
                             hex("7A 01 00 00 00 2F 11 22"), mbus::test::cat(head, hex("A2 00")), hex("")}) {
        auto f = apator_decode(bad);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error(), "this meter's own data layout was not understood");
    }
    EXPECT_TRUE(is_apator162(wmbus_identity(0x0601, std::array<uint8_t, 4>{1, 2, 3, 4}, 5, 7)));
    EXPECT_FALSE(is_apator162(wmbus_identity(0x0601, std::array<uint8_t, 4>{1, 2, 3, 4}, 4, 7)));
}

TEST(WmbusFrame, CuttingTheModuleOutput) {
    // Made by wmbus_telegrams.radio_frame: 68 L, C..CI.., RSSI 5B, CRC, 16.
    const Bytes frame = hex("68 11 44 2D 2C 78 56 34 12 1B 07 7A 42 00 00 00 5B 64 63 16");
    Bytes buffer = mbus::test::cat(mbus::test::cat(hex("00 68 05 FF"), frame), frame);
    auto first = wmbus_take_frame(buffer);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->crc_ok);
    EXPECT_EQ(first->telegram, hex("0E 44 2D 2C 78 56 34 12 1B 07 7A 42 00 00 00"));
    EXPECT_EQ(first->rssi, 0x5B);
    EXPECT_EQ(buffer, frame);
    EXPECT_EQ(wmbus_frame_log_line(*first), "[wmbus] rx 0E442D2C785634121B077A42000000 (rssi -45.5 dBm, crc ok)\n");
    ASSERT_TRUE(wmbus_take_frame(buffer));
    EXPECT_TRUE(buffer.empty());

    Bytes bad_crc = frame;
    bad_crc[17] ^= 0xFF;
    auto damaged = wmbus_take_frame(bad_crc);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(damaged->crc_ok);
    EXPECT_NE(wmbus_frame_log_line(*damaged).find("crc bad"), std::string::npos);

    // Without its 0x16 the frame loses one byte at a time, up to the next good frame.
    Bytes no_stop = frame;
    no_stop.back() = 0x00;
    Bytes stream = mbus::test::cat(no_stop, frame);
    auto next = wmbus_take_frame(stream);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->crc_ok);
    EXPECT_TRUE(stream.empty());

    Bytes partial = Bytes(frame.begin(), frame.end() - 1);
    EXPECT_FALSE(wmbus_take_frame(partial));
    EXPECT_EQ(partial.size(), frame.size() - 1);
}

}  // namespace
}  // namespace tavik::wmbus

// Frames, timing and the receive assembler of the wired M-Bus link layer.
#include <gtest/gtest.h>

#include "foundation/hex.hpp"
#include "mbus/frame.hpp"
#include "mbus/test_hex.hpp"

namespace tavik::mbus {
namespace {

using test::hex;
using namespace std::chrono_literals;

// The first sum overflows a byte: 0x40 + 0xFD = 0x13D, sent as 3D.
TEST(MbusFrame, ShortAndLongFrames) {
    EXPECT_EQ(mbus_short_frame(0x40, 0xFD), hex("10 40 FD 3D 16"));
    EXPECT_EQ(mbus_short_frame(0x7B, 0x05), hex("10 7B 05 80 16"));
    // Set primary address 0x40 through SND_UD to 0xFE, as in a published
    // hand-driven session (hottis.de, "M-Bus Master, Part 4 (Gas)", 2013).
    EXPECT_EQ(mbus_long_frame(0x53, 0xFE, hex("51 01 7A 40")), hex("68 06 06 68 53 FE 51 01 7A 40 5D 16"));
    // Without data L is still 2, for C and A.
    EXPECT_EQ(mbus_long_frame(0x73, 0x01, {}), hex("68 02 02 68 73 01 74 16"));
    EXPECT_EQ(mbus_checksum({}), 0);
}

// Covers the reversed digit pairs, wildcards in either letter case, and a manufacturer sent low
// byte first (0x4024 as 24 40). The nine-digit mask runs past the eight nibbles and must fail by
// length, not by character.
TEST(MbusFrame, SelectFrames) {
    struct Case {
        const char* mask;
        std::optional<uint16_t> man;
        const char* frame;  // or the error text
        bool ok;
    } cases[] = {
        {"12345678", std::nullopt, "68 0B 0B 68 53 FD 52 78 56 34 12 FF FF FF FF B2 16", true},
        {"1234FFFF", std::nullopt, "68 0B 0B 68 53 FD 52 FF FF 34 12 FF FF FF FF E2 16", true},
        {"ffffffff", 0x4024, "68 0B 0B 68 53 FD 52 FF FF FF FF 24 40 FF FF 00 16", true},
        {"1234567A", std::nullopt, "invalid id mask: 1234567A", false},
        {"1234567", std::nullopt, "id mask must be 8 digits: 1234567", false},
        {"123456789", std::nullopt, "id mask must be 8 digits: 123456789", false},
        {"", std::nullopt, "id mask must be 8 digits: ", false},
    };
    for (const auto& c : cases) {
        auto f = mbus_select_frame(c.mask, c.man);
        // Must stop the test on a mismatch, because the next lines read the value or the error
        // according to c.ok.
        ASSERT_EQ(f.ok(), c.ok) << c.mask;
        if (c.ok) EXPECT_EQ(*f, hex(c.frame)) << c.mask;
        else EXPECT_EQ(f.error(), c.frame);
    }
}

// At 2400 baud the default window is 137.5 ms for 330 bits plus 550 ms fixed; at 300 baud it is
// 1100 + 550 = 1650 ms.
TEST(MbusFrame, Timing) {
    auto t = mbus_timing(2400, std::nullopt);
    EXPECT_EQ(t.response_window, 687500us);
    EXPECT_EQ(t.default_window, 687500us);
    EXPECT_EQ(t.quiet_gap, 100ms);
    // A given timeout replaces the computed window outright, with nothing added.
    EXPECT_EQ(mbus_timing(2400, 2000).response_window, 2s);
    EXPECT_EQ(mbus_timing(300, std::nullopt).quiet_gap, 110ms);
    EXPECT_EQ(mbus_timing(300, std::nullopt).default_window, 1650ms);
    EXPECT_EQ(mbus_byte_time(2400), Duration(4583333));
    // A huge timeout saturates instead of wrapping.
    EXPECT_GT(mbus_timing(2400, UINT64_MAX).response_window, std::chrono::hours(24 * 365));
}

TEST(MbusFrame, Renderings) {
    EXPECT_EQ(mbus_hex_dump(hex("10 40 FD 3D 16")), "10 40 FD 3D 16");
    EXPECT_EQ(hex_list(hex("68 1F 1F")), "[68, 1F, 1F]");
    EXPECT_EQ(mbus_hex_string(hex("0a 1b")), "0A1B");
    EXPECT_EQ(mbus_hex_string({}), "");
}

// A published RSP_UD of a gas meter (hottis.de, "M-Bus Master, Part 4 (Gas)", 2013).
const char* kGasFrame =
    "68 56 56 68 08 40 72 43 60 52 00 77 04 14 03 CA 10 00 00 0C 78 76 03 01 10 0D 7C 08 44 49 20 2E 74 73 75 63 "
    "0A 30 30 30 30 30 30 30 30 30 30 04 6D 38 15 AA 19 02 7C 09 65 6D 69 74 20 2E 74 61 62 22 0C 04 13 C1 0E 00 "
    "00 04 93 7F 4E 01 00 00 44 13 5D 08 00 00 0F 01 00 1F DE 16";

// One receive window: the chunks in arrival order and the expected outcome. repaired is compared
// only when a frame is expected, window_end only when none is.
struct Feed {
    std::vector<std::string> chunks;
    const char* frame;  // expected frame, or nullptr
    bool repaired;
    std::optional<std::string> window_end;  // when no frame
    // A prefix skipped before a start byte is written with its count, as "2:[00, FF]"; a buffer
    // dropped whole has no count.
    std::vector<std::string> junk;          // rendered as the wire log would
};

TEST(MbusRxAssembler, Table) {
    const std::string gas = kGasFrame;
    const auto gas_bytes = hex(gas);
    // Without its first byte the reply begins 56 56 68, so the two length bytes become junk and
    // the body's 68 leads the buffer.
    const std::string gas_lost_start = mbus_hex_dump(std::vector<uint8_t>(gas_bytes.begin() + 1, gas_bytes.end()));
    auto bad_cs = gas_bytes;
    // Flips one bit of the checksum and leaves the stop byte intact, so try_repair does run. It
    // finds the second 68 at index 3 with a body of 92 - 3 - 3 = 86 bytes, and the checksum
    // rejects it.
    bad_cs[bad_cs.size() - 2] ^= 1;
    const std::string gas_bad_cs = mbus_hex_dump(bad_cs);

    // Besides whole frames, the cases cover bytes trailing a valid frame, frames split across
    // chunks, and windows that end early or stay silent.
    const Feed cases[] = {
        {{"E5"}, "E5", false, {}, {}},
        {{"00 FF E5"}, "E5", false, {}, {"2:[00, FF]"}},
        {{"FF FF"}, nullptr, false, "only junk bytes in this window", {"[FF, FF]"}},
        {{"10 7B 05 80 16 E5 E5"}, "10 7B 05 80 16", false, {}, {}},
        {{"10 7B", "05", "80 16"}, "10 7B 05 80 16", false, {}, {}},
        {{"10 7B 05 81 16"}, nullptr, false, "bad short frame: [10, 7B, 05, 81, 16]", {}},
        {{gas}, kGasFrame, false, {}, {}},
        {{gas.substr(0, 12), gas.substr(12)}, kGasFrame, false, {}, {}},
        {{"68 1F 1F"}, nullptr, false, "incomplete frame at window end: [68, 1F, 1F]", {}},
        {{"68"}, nullptr, false, "incomplete frame at window end: [68]", {}},
        // The first 68 was lost: rebuilt, the checksum proves it.
        {{gas_lost_start}, kGasFrame, true, {}, {"2:[56, 56]"}},
        {{gas_bad_cs}, nullptr, false, "bad long frame: " + hex_list(bad_cs), {}},
        {{}, nullptr, false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        MbusRxAssembler rx;
        MbusRxAssembler::State state = MbusRxAssembler::State::More;
        std::vector<std::string> junk;
        for (const auto& chunk : c.chunks) {
            state = rx.feed(hex(chunk)).state;
            // Collected after each feed, since the next one clears the list.
            for (const auto& j : rx.junk())
                junk.push_back(j.whole_buffer ? hex_list(j.bytes)
                                              : std::to_string(j.bytes.size()) + ":" + hex_list(j.bytes));
            // Stops at the first verdict, as the assembler keeps its buffer and would judge the
            // same frame again.
            if (state != MbusRxAssembler::State::More) break;
        }
        const std::string name = c.chunks.empty() ? "silence" : c.chunks.front().substr(0, 20);
        EXPECT_EQ(junk, c.junk) << name;
        if (c.frame) {
            EXPECT_NE(state, MbusRxAssembler::State::More) << name;
            EXPECT_EQ(rx.frame(), hex(c.frame)) << name;
            EXPECT_EQ(state == MbusRxAssembler::State::Repaired, c.repaired) << name;
        } else {
            EXPECT_EQ(state, MbusRxAssembler::State::More) << name;
            EXPECT_EQ(rx.window_end_error(), c.window_end) << name;
        }
    }
}

// The lone 68 announces no length. The second chunk brings L = 0x1F, so 37 bytes are due and 4 are
// present; the third chunk still leaves bytes missing but must not report them again.
TEST(MbusRxAssembler, ReportsMissingBytesOnce) {
    MbusRxAssembler rx;
    auto s = rx.feed(hex("68"));
    EXPECT_FALSE(s.missing);
    s = rx.feed(hex("1F 1F 68"));
    EXPECT_EQ(s.missing, std::size_t{37 - 4});
    s = rx.feed(hex("08 01"));
    EXPECT_FALSE(s.missing);
}

TEST(MbusRxAssembler, RepairNeedsAnRspUdControlField) {
    // The same lost start, but with C = 0x53: not a reply, so nothing is rebuilt.
    std::vector<uint8_t> body = hex("53 01 72 00 00 00 00");
    unsigned sum = 0;
    for (auto b : body) sum += b;
    // The 09 is no start byte and is skipped, which leaves 68 53 at the front. judge then takes
    // 0x53 as L and waits for 83 + 6 = 89 bytes, so these ten stay undecided.
    auto bytes = hex("09 68");
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.push_back(static_cast<uint8_t>(sum));
    bytes.push_back(0x16);
    MbusRxAssembler rx;
    EXPECT_EQ(rx.feed(bytes).state, MbusRxAssembler::State::More);
    // The text starts at 68 because the skipped 09 has already left the buffer.
    EXPECT_TRUE(rx.window_end_error()->starts_with("incomplete frame at window end: [68, 53"));
}

}  // namespace
}  // namespace tavik::mbus

/*
 * Runs the DALI frame functions against a scripted MCU and checks the bytes sent, the outcome
 * returned, the console lines and the traffic counters. Scripted takes the place of the link: its
 * bus() gives DaliBus::over a request function that records the request and hands out the next
 * listed answer, and a sleep that only notes the pause. A test fills the answers first, calls
 * through the bus, then reads the records back. Console text goes through the shared Capture,
 * which the fixture clears before its tests. The frame tables use a fresh Scripted for each row,
 * so counters and records start from zero.
 */
#include "dali/cmd.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "dali/test_support.hpp"

namespace tavik::dali {
namespace {

using testing::Capture;
using Bytes = std::vector<uint8_t>;

// Builds a DALI_RESULT (CMD 0x81). The data is the channel, then a status, then perhaps the
// backward byte: {1, 0, 0xFE} is an answer of 254 on channel 1, {1, 1} is no answer, and statuses
// 2, 3 and 4 are timeout, collision and bus error.
McuResult result(Bytes data) { return McuResponse{0, 0x81, std::move(data)}; }
// A refusal by the MCU itself, so no DALI_RESULT comes with it. Code 5 is retried as a busy bus;
// the other codes used here end the send at once.
McuResult nak(uint8_t code) { return Err{DaliTransportError::nak(code)}; }

// Answers from a list, one per request, recording requests and pauses.
struct Scripted {
    // Used up from the front, so the order listed is the order of requests, retries included.
    std::deque<McuResult> answers;
    std::vector<testing::SentFrame> sent;
    // Pauses are noted and not slept, so a test with retries takes no real time and can still
    // check their length.
    std::vector<std::chrono::milliseconds> sleeps;
    DaliBusCounters counters;

    // Both lambdas capture `this` and the bus is given `counters` to count in, so the Scripted
    // must outlive the bus and stay where it is while the bus is in use.
    DaliBus bus() {
        return DaliBus::over(
            [this](uint8_t cmd, Bytes data) -> McuResult {
                sent.push_back({cmd, data});
                // With the list used up, the reply is "no answer" on the channel that was asked,
                // which counts as success. Tests that care only about the bytes sent can therefore
                // script nothing.
                if (answers.empty()) return result({data.empty() ? uint8_t{0} : data[0], 1});
                McuResult r = std::move(answers.front());
                answers.pop_front();
                return r;
            },
            counters, [this](std::chrono::milliseconds d) { sleeps.push_back(d); });
    }
};

class CmdTest : public ::testing::Test {
protected:
    // Capture is shared between tests; lines left by an earlier one would otherwise turn up in the
    // next take_lines().
    void SetUp() override { Capture::get().clear(); }
};

// Address 5 becomes 0x0B (5 * 2 + 1) for queries and commands, but 0x0A (5 * 2) for a level, where
// the low bit stays clear. `frame` and `special` pass their first byte through unchanged. The last
// byte is the wait flag, set for a query and clear for a command.
TEST_F(CmdTest, FrameBytesOfTheSixteenBitFamily) {
    struct Case {
        const char* name;
        std::function<DaliOutcome(DaliBus&)> call;
        Bytes data;
    };
    const Case cases[] = {
        {"query", [](DaliBus& b) { return dali_query(b, 1, 5, 0xA0); }, {1, 0x0B, 0xA0, 1}},
        {"command", [](DaliBus& b) { return dali_command(b, 2, 5, 0x05); }, {2, 0x0B, 0x05, 0}},
        {"set level", [](DaliBus& b) { return dali_set_level(b, 1, 5, 254); }, {1, 0x0A, 0xFE, 0}},
        {"frame", [](DaliBus& b) { return dali_frame(b, 1, 0xFF, 0x90); }, {1, 0xFF, 0x90, 0}},
        {"frame wait", [](DaliBus& b) { return dali_frame_wait(b, 1, 0x81, 0x99, true); }, {1, 0x81, 0x99, 1}},
        {"special", [](DaliBus& b) { return special(b, 1, 0xA9, 0x00, true); }, {1, 0xA9, 0x00, 1}},
    };
    for (const auto& c : cases) {
        Scripted s;
        auto bus = s.bus();
        ASSERT_TRUE(c.call(bus)) << c.name;
        ASSERT_EQ(s.sent.size(), 1u) << c.name;
        EXPECT_EQ(s.sent[0].cmd, 0x01) << c.name;
        EXPECT_EQ(s.sent[0].data, c.data) << c.name;
    }
}

// 70 is cut to 63 before the shift, giving 63 * 2 + 1 = 0x7F. The two direct calls at the end
// check both ends of the valid range, 0x7F for 63 and 0x01 for 0.
TEST_F(CmdTest, AddressAbove63IsClampedWithAWarning) {
    Scripted s;
    auto bus = s.bus();
    ASSERT_TRUE(dali_command(bus, 1, 70, 0x00));
    EXPECT_EQ(s.sent[0].data, (Bytes{1, 0x7F, 0x00, 0}));
    EXPECT_EQ(Capture::get().take_lines(),
              std::vector<std::string>{"[dali] Warning: address 70 out of range 0-63, clamping to 63\n"});
    EXPECT_EQ(dali_short_address_byte(63), 0x7F);
    EXPECT_EQ(dali_short_address_byte(0), 0x01);
}

// One scripted exchange with what must come of it. `tx` rises with each attempt, while the error
// counters follow only the final outcome: three collisions count as tx 3 and collisions 1, and a
// collision followed by an answer leaves collisions at 0.
struct ForwardCase {
    const char* name;
    std::vector<McuResult> answers;
    std::string outcome;  // log form
    std::string text;     // error text form, empty on success
    // Also fixes the number of pauses expected, which is one less.
    std::size_t attempts;
    // One line for each failed attempt that may be retried, the last included: three collisions
    // print "retry 3/3" although no fourth attempt follows.
    std::vector<std::string> lines;
    uint32_t tx, rx, collisions, bus_errors, timeouts;
};

// Collision, bus error and NAK 5 are tried up to three times. A bus timeout, any other NAK listed
// here, a link failure or a malformed result ends after one attempt. When the failures are mixed,
// the last one decides: a collision followed by two busy replies is reported and counted as a bus
// error.
TEST_F(CmdTest, SendForwardOutcomesRetriesAndCounters) {
    const std::string retry3[] = {"[dali] Collision, retry 1/3\n", "[dali] Collision, retry 2/3\n",
                                  "[dali] Collision, retry 3/3\n"};
    const ForwardCase cases[] = {
        {"answer", {result({1, 0, 0xFE})}, "Ok(Response(254))", "", 1, {}, 1, 1, 0, 0, 0},
        {"no answer", {result({1, 1})}, "Ok(Ok)", "", 1, {}, 1, 0, 0, 0, 0},
        {"bus timeout is not retried", {result({1, 2})}, "Err(Timeout)", "DALI timeout", 1, {}, 1, 0, 0, 0, 1},
        {"collision three times", {result({1, 3}), result({1, 3}), result({1, 3})}, "Err(Collision)", "DALI collision", 3,
         {retry3[0], retry3[1], retry3[2]}, 3, 0, 1, 0, 0},
        {"collision then answer", {result({1, 3}), result({1, 0, 0x12})}, "Ok(Response(18))", "", 2, {retry3[0]}, 2, 1, 0, 0, 0},
        {"bus error three times", {result({1, 4}), result({1, 4}), result({1, 4})}, "Err(BusError)", "DALI bus error", 3,
         {"[dali] Bus error, retry 1/3\n", "[dali] Bus error, retry 2/3\n", "[dali] Bus error, retry 3/3\n"}, 3, 0, 0, 1, 0},
        {"bus busy three times", {nak(5), nak(5), nak(5)}, "Err(BusError)", "DALI bus error", 3,
         {"[dali] Bus busy, retry 1/3\n", "[dali] Bus busy, retry 2/3\n", "[dali] Bus busy, retry 3/3\n"}, 3, 0, 0, 1, 0},
        {"collision, then bus busy twice", {result({1, 3}), nak(5), nak(5)}, "Err(BusError)", "DALI bus error", 3,
         {retry3[0], "[dali] Bus busy, retry 2/3\n", "[dali] Bus busy, retry 3/3\n"}, 3, 0, 0, 1, 0},
        {"other NAK is not retried", {nak(3)}, "Err(Transport(\"NAK: invalid data length (0x03)\"))",
         "transport: NAK: invalid data length (0x03)", 1, {}, 1, 0, 0, 0, 0},
        {"link timeout", {Err{DaliTransportError::timeout()}}, "Err(Transport(\"timeout\"))", "transport: timeout", 1, {}, 1, 0, 0, 0, 0},
        {"queue full", {Err{DaliTransportError::queue_full()}}, "Err(Transport(\"command queue full\"))",
         "transport: command queue full", 1, {}, 1, 0, 0, 0, 0},
        {"response without byte", {result({1, 0})}, "Err(Transport(\"OK_RESPONSE but no data byte\"))",
         "transport: OK_RESPONSE but no data byte", 1, {}, 1, 0, 0, 0, 0},
        {"too short", {result({1})}, "Err(Transport(\"DALI_RESULT too short\"))", "transport: DALI_RESULT too short", 1, {}, 1, 0, 0, 0, 0},
        {"unknown status", {result({1, 0x17})}, "Err(Transport(\"unknown DALI_RESULT status: 0x17\"))",
         "transport: unknown DALI_RESULT status: 0x17", 1, {}, 1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Scripted s;
        s.answers.assign(c.answers.begin(), c.answers.end());
        auto bus = s.bus();
        auto r = dali_query(bus, 1, 5, 0xA0);
        EXPECT_EQ(outcome_log_form(r), c.outcome) << c.name;
        EXPECT_EQ(r ? std::string() : r.error().to_string(), c.text) << c.name;
        EXPECT_EQ(s.sent.size(), c.attempts) << c.name;
        // The pause comes between attempts and not after the last, so three attempts give two
        // pauses of 30 ms and a single attempt gives none.
        EXPECT_EQ(s.sleeps, std::vector<std::chrono::milliseconds>(c.attempts - 1, std::chrono::milliseconds(30))) << c.name;
        // take_lines() must also empty the capture, since the loop does not clear it between rows.
        EXPECT_EQ(Capture::get().take_lines(), c.lines) << c.name;
        // Channel 1 is counted in slot 0; the other slot is checked further down to have stayed
        // untouched.
        const auto& k = s.counters.channels[0];
        EXPECT_EQ((std::array<uint32_t, 5>{k.tx_count, k.rx_count, k.collisions, k.bus_errors, k.timeouts}),
                  (std::array<uint32_t, 5>{c.tx, c.rx, c.collisions, c.bus_errors, c.timeouts}))
            << c.name;
        EXPECT_EQ(s.counters.channels[1].tx_count, 0u) << c.name;
    }
}

// Channel bytes other than 1 and 2 are still counted: the four frames, two of them on channels 0
// and 7, end up as two in each slot.
TEST_F(CmdTest, CountersFollowTheChannelByte) {
    Scripted s;
    auto bus = s.bus();
    for (uint8_t ch : {0, 1, 2, 7}) (void)dali_frame(bus, ch, 0xFF, 0x00);
    EXPECT_EQ(s.counters.channels[0].tx_count, 2u);
    EXPECT_EQ(s.counters.channels[1].tx_count, 2u);
}

// The second frame repeats the first, and its result is the one returned. The blocks check a plain
// pair (address 3 gives 0x07), a first frame that times out, so only one request is sent, and a
// pair whose second frame brings the byte 9.
TEST_F(CmdTest, TwiceSendsTheSecondOnlyAfterTheFirst) {
    {
        Scripted s;
        auto bus = s.bus();
        ASSERT_TRUE(dali_command_twice(bus, 1, 3, 0x20));
        ASSERT_EQ(s.sent.size(), 2u);
        EXPECT_EQ(s.sent[1].data, (Bytes{1, 0x07, 0x20, 0}));
    }
    {
        Scripted s;
        s.answers = {result({1, 2})};
        auto bus = s.bus();
        auto r = dali_frame_twice(bus, 1, 0xFF, 0x20);
        EXPECT_EQ(outcome_log_form(r), "Err(Timeout)");
        EXPECT_EQ(s.sent.size(), 1u);
    }
    {
        Scripted s;
        s.answers = {result({1, 1}), result({1, 0, 9})};
        auto bus = s.bus();
        EXPECT_EQ(outcome_log_form(dali_frame_twice(bus, 1, 0xFF, 0x20)), "Ok(Response(9))");
    }
}

// special_twice prints a line of its own and then one for each of its two frames, so the two calls
// give four lines from three answers.
TEST_F(CmdTest, SpecialCommandsPrintTheirOutcome) {
    Scripted s;
    s.answers = {result({1, 1}), result({1, 1}), result({1, 0, 0xFF})};
    auto bus = s.bus();
    ASSERT_TRUE(special_twice(bus, 1, special_initialise, 0x00));
    ASSERT_TRUE(special(bus, 1, special_compare, 0, true));
    EXPECT_EQ(Capture::get().take_lines(),
              (std::vector<std::string>{"[dali] special_twice cmd=0xA5 data=0x00\n",
                                        "[dali] special cmd=0xA5 data=0x00 wait=false \u2192 Ok(Ok)\n",
                                        "[dali] special cmd=0xA5 data=0x00 wait=false \u2192 Ok(Ok)\n",
                                        "[dali] special cmd=0xA9 data=0x00 wait=true \u2192 Ok(Response(255))\n"}));
}

// The 24-bit address goes out as high, middle and low byte: 0x12AB34 becomes 0x12, 0xAB and 0x34
// under three special commands. In the second half the middle byte is refused, so the low byte is
// never sent and the NAK is what the caller gets.
TEST_F(CmdTest, SearchAddressStopsAtTheFirstError) {
    Scripted s;
    auto bus = s.bus();
    ASSERT_TRUE(dali_search_addr(bus, 2, 0x12AB34));
    ASSERT_EQ(s.sent.size(), 3u);
    EXPECT_EQ(s.sent[0].data, (Bytes{2, 0xB1, 0x12, 0}));
    EXPECT_EQ(s.sent[1].data, (Bytes{2, 0xB3, 0xAB, 0}));
    EXPECT_EQ(s.sent[2].data, (Bytes{2, 0xB5, 0x34, 0}));
    Scripted f;
    f.answers = {result({2, 1}), nak(2)};
    auto fbus = f.bus();
    auto r = dali_search_addr(fbus, 2, 0x12AB34);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "transport: NAK: invalid channel (0x02)");
    EXPECT_EQ(f.sent.size(), 2u);
}

TEST_F(CmdTest, TwentyFourBitFramesAndBusPower) {
    Scripted s;
    // One answer per call below, in order: a frame without answer, the CMD 0xFE that bus power
    // accepts, a DALI_RESULT that it must reject, and a NAK.
    s.answers = {result({2, 1}), McuResponse{0, 0xFE, {}}, McuResponse{0, 0x81, {2, 1}}, nak(2)};
    auto bus = s.bus();
    ASSERT_TRUE(dali_send24(bus, 2, 0xC1, 0x01, 0x7F, false));
    EXPECT_EQ(s.sent[0].cmd, 0x02);
    EXPECT_EQ(s.sent[0].data, (Bytes{2, 0xC1, 0x01, 0x7F, 0}));
    EXPECT_TRUE(dali_bus_power(bus, 2, true));
    EXPECT_EQ(s.sent[1].cmd, 0x10);
    EXPECT_EQ(s.sent[1].data, (Bytes{2, 1}));
    auto wrong = dali_bus_power(bus, 1, false);
    EXPECT_EQ(wrong.error(), "unexpected response CMD 0x81");
    EXPECT_EQ(s.sent[2].data, (Bytes{1, 0}));
    EXPECT_EQ(dali_bus_power(bus, 3, true).error(), "NAK: invalid channel (0x02)");
    // Bus power is no forward frame: never counted.
    EXPECT_EQ(s.counters.channels[0].tx_count + s.counters.channels[1].tx_count, 1u);
}

// One raw transmit request as JSON. An empty `sent` means the frame was rejected before it reached
// the MCU; `results` holds one entry per frame, in order.
struct RawCase {
    const char* name;
    nlohmann::json value;
    int size;
    std::vector<McuResult> answers;
    std::vector<Bytes> sent;
    std::vector<nlohmann::json> results;
};

// An answer becomes a number, no answer becomes null, and failures become text. Elements are bent
// into bytes: 300 is sent as 44 (300 - 256), while -1, 1.5 and "a" become 0. A value that is no
// array gives no results at all, and an invalid frame among several does not stop the others.
TEST_F(CmdTest, RawFrames) {
    using nlohmann::json;
    const RawCase cases[] = {
        {"16-bit with answer", json::parse("[255, 144, 1]"), 16, {result({1, 0, 0x2A})}, {{1, 0xFF, 0x90, 1}}, {42}},
        {"16-bit without answer", json::parse("[255, 144, 1]"), 16, {result({1, 1})}, {{1, 0xFF, 0x90, 1}}, {nullptr}},
        {"address byte mod 256", json::parse("[300, 5, 0]"), 16, {}, {{1, 44, 5, 0}}, {nullptr}},
        {"frames and an invalid one", json::parse("[[255, 5, 0], \"x\"]"), 16, {}, {{1, 0xFF, 5, 0}}, {nullptr, "invalid"}},
        {"short 16-bit", json::parse("[1, 2]"), 16, {}, {}, {"invalid: need [addr, opcode, wait]"}},
        {"empty array is one frame", json::array(), 16, {}, {}, {"invalid: need [addr, opcode, wait]"}},
        {"not an array", json::object(), 16, {}, {}, {}},
        {"odd elements read as 0, wait from a positive number", json::parse("[-1, 1.5, \"a\", 7]"), 24, {},
         {{1, 0, 0, 0, 1}}, {nullptr}},
        {"negative wait is no wait", json::parse("[1, 2, 3, -4]"), 24, {}, {{1, 1, 2, 3, 0}}, {nullptr}},
        {"short 24-bit", json::parse("[1, 2, 3]"), 24, {}, {}, {"invalid: need [b1, b2, b3, wait]"}},
        {"timeout", json::parse("[1, 2, 1]"), 16, {result({1, 2})}, {{1, 1, 2, 1}}, {"timeout"}},
        {"other error", json::parse("[1, 2, 1]"), 16, {nak(4)}, {{1, 1, 2, 1}}, {"error: transport: NAK: CRC error (0x04)"}},
    };
    for (const auto& c : cases) {
        Scripted s;
        s.answers.assign(c.answers.begin(), c.answers.end());
        auto bus = s.bus();
        EXPECT_EQ(dali_raw_frames(bus, 1, c.value, c.size), c.results) << c.name;
        std::vector<Bytes> sent;
        for (const auto& f : s.sent) {
            // The frame size alone picks the MCU command, 0x02 for 24 bits and 0x01 for 16.
            EXPECT_EQ(f.cmd, c.size == 24 ? 0x02 : 0x01) << c.name;
            sent.push_back(f.data);
        }
        EXPECT_EQ(sent, c.sent) << c.name;
    }
    // The table rows above have printed too; their lines must go before the log text is checked.
    Capture::get().clear();
    Scripted s;
    // Four answers for five frames: the 24-bit frame at the end gets the default "no answer" and
    // so logs Ok.
    s.answers = {result({1, 0, 0x2A}), result({1, 1}), result({1, 2}), nak(4)};
    auto bus = s.bus();
    (void)dali_raw_frames(bus, 1, json::parse("[[255, 144, 1], [1, 2, 0], [1, 2, 1], [1, 2, 1]]"), 16);
    (void)dali_raw_frame(bus, 1, json::parse("[193, 0, 255, 0]"), 24);
    EXPECT_EQ(Capture::get().take_lines(),
              (std::vector<std::string>{"[dali-raw] TX 16-bit: FF 90 wait=true\n", "[dali-raw] RX: Response(42)\n",
                                        "[dali-raw] TX 16-bit: 01 02 wait=false\n", "[dali-raw] RX: Ok\n",
                                        "[dali-raw] TX 16-bit: 01 02 wait=true\n", "[dali-raw] RX: Timeout\n",
                                        "[dali-raw] TX 16-bit: 01 02 wait=true\n",
                                        "[dali-raw] RX: Error transport: NAK: CRC error (0x04)\n",
                                        "[dali-raw] TX 24-bit: C1 00 FF wait=false\n", "[dali-raw] RX: Ok\n"}));
}

// Names match by exact case. Numbers may have leading zeros and one plus sign, but no minus, space
// or trailing text. The 20-digit entry checks that a number too long for an integer is refused and
// not wrapped into range.
TEST(CommandNames, CodesAndDeviceTypes) {
    const std::pair<const char*, std::optional<uint8_t>> codes[] = {
        {"off", 0x00}, {"up", 0x01}, {"down", 0x02}, {"stepUp", 0x03}, {"stepDown", 0x04},
        {"recallMaxLevel", 0x05}, {"recallMinLevel", 0x06}, {"stepDownAndOff", 0x07}, {"onAndStepUp", 0x08},
        {"+7", 7}, {"255", 255}, {"007", 7}, {"256", std::nullopt}, {"Off", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"-1", std::nullopt}, {" 5", std::nullopt}, {"5x", std::nullopt}, {"++5", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, code] : codes) EXPECT_EQ(dali_command_code(text), code) << text;
    const char* names[] = {"Fluorescent", "Emergency", "HID", "Halogen", "Dimmer", "Converter", "LED", "Relay", "Colour", "Unknown"};
    // The index is the device type, so the order of `names` matters: 6 must give "LED", and 9 is
    // the first value past the known types.
    for (uint32_t t = 0; t < 10; ++t) EXPECT_EQ(dali_device_type_name(t), names[t]);
    EXPECT_EQ(dali_device_type_name(255), "Unknown");
}

TEST(OutcomeText, QuotesTransportTexts) {
    EXPECT_EQ(DaliError::transport("a \"b\" \\").log_form(), "Transport(\"a \\\"b\\\" \\\\\")");
    // A port's text reaches the console with no raw control byte in it.
    EXPECT_EQ(DaliError::ended("gone\n\x01").log_form(), "Ended(\"gone\\n\\u0001\")");
    // The outer Ok is the success of the send, the inner one says that no backward byte came.
    EXPECT_EQ(outcome_log_form(DaliReply::ok()), "Ok(Ok)");
}

}  // namespace
}  // namespace tavik::dali

/*
 * Checks the microcontroller link on bytes in memory: the frame builder and CRC, the parser, the
 * request queue and the decoders for status and input events. No test starts the link's thread or
 * opens a port. Most build frames with the simulator's own sim_frame, hand them to parse as a
 * receive buffer, and compare what is left in the buffer, the printed lines, the model writes and
 * the counters. The simulator's CRC serves as a second implementation next to the link's, backed
 * by fixed byte values. Printed output goes to a shared Capture, so it has to be emptied before a
 * test looks at it.
 */
#include "dali/uart.hpp"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dali/input_event.hpp"
#include "dali/sim_mcu.hpp"
#include "dali/test_support.hpp"

namespace tavik::dali {
namespace {

using testing::Capture;
using testing::SharedFakeEnv;
using testing::sim_crc;
using testing::sim_frame;
using Bytes = std::vector<uint8_t>;

// Joins byte runs into one buffer, so that a case can put noise, whole frames and the start of
// another frame back to back, as one read of a serial line can deliver them.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The link keeps a pointer to the counters and uses the environment taken from the model, so both
// must outlive it. They do, because each test holds its link as a local, which goes before the
// fixture's members.
class UartTest : public ::testing::Test {
protected:
    // Capture is one object for the whole process; without this, lines from an earlier test would
    // show up in the exact comparisons of the next.
    void SetUp() override { Capture::get().clear(); }
    // DaliLink cannot be copied, so it has to be built in the return statement itself, directly in
    // the caller's variable. The fixture's own counters keep the event counts and ids starting
    // from 0 in each test, which the process-wide ones would not.
    DaliLink make_link() { return DaliLink(LinkConfig{"/nonexistent", {}, model.env(), &counters, {}}); }
    SharedFakeEnv model;
    DaliBusCounters counters;
};

TEST(McuCrc, MatchesModbusCheckValueAndAnIndependentBitwiseCrc) {
    const std::string check = "123456789";
    // 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits. Going through a
    // std::string leaves the literal's closing zero byte out of the sum.
    EXPECT_EQ(mcu_crc16(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0x4B37);
    Bytes data;
    // Each pass checks a prefix one byte longer, from 1 to 300 bytes, past the 253 (SEQ, CMD and
    // 251 data bytes) that the largest frame sums. As 37 is odd, the pattern takes on all 256 byte
    // values before it repeats.
    for (int i = 0; i < 300; ++i) {
        data.push_back(static_cast<uint8_t>(i * 37 + 11));
        ASSERT_EQ(mcu_crc16(data), sim_crc(data)) << i;
    }
}

TEST(McuFrame, StatusRequestWithSeqOne) {
    // Without data LEN is 0 + 4, for SEQ, CMD and the two CRC bytes. The CRC is 0x2CC0 and goes
    // out low byte first, as C0 2C.
    EXPECT_EQ(mcu_frame(1, 0x11, {}), (Bytes{0xAA, 0x04, 0x01, 0x11, 0xC0, 0x2C}));
    const Bytes data{1, 0x0B, 0xA0, 1};
    EXPECT_EQ(mcu_frame(200, 0x01, data), sim_frame(200, 0x01, data));
}

TEST_F(UartTest, SequenceRunsOneTo255AndNeverZero) {
    auto link = make_link();
    // The second round proves the step from 255 back to 1. The counter is an int because a uint8_t
    // could never exceed 255 and the loop would not end.
    for (int round = 0; round < 2; ++round)
        for (int expected = 1; expected <= 255; ++expected) ASSERT_EQ(link.take_seq(), expected);
    // After 510 numbers the sequence is at its start again. SEQ 0 must stay unused for requests,
    // as a frame carrying it is handled as one the MCU sent on its own.
    EXPECT_EQ(link.take_seq(), 1);
}

TEST(DaliTransportErrorText, Forms) {
    EXPECT_EQ(DaliTransportError::nak(5).to_string(), "NAK: bus busy (0x05)");
    EXPECT_EQ(DaliTransportError::nak(9).to_string(), "NAK: unknown (0x09)");
    EXPECT_EQ(DaliTransportError::nak(3).to_string(), "NAK: invalid data length (0x03)");
    EXPECT_EQ(DaliTransportError::port("write failed: x").to_string(), "port error: write failed: x");
    EXPECT_EQ(DaliTransportError::queue_full().to_string(), "command queue full");
    EXPECT_EQ(DaliTransportError::timeout().to_string(), "timeout");
    // The index is the NAK code. Codes 0 and 7 sit just outside the named range 1..6 and pin both
    // of its ends.
    const char* names[] = {"unknown", "unknown command", "invalid channel", "invalid data length",
                           "CRC error", "bus busy", "flash write failed", "unknown"};
    for (uint8_t code = 0; code < 8; ++code) EXPECT_EQ(nak_name(code), names[code]);
}

// One call of parse: no awaited SEQ means that no request is in flight, no answer_seq that parse
// must return nothing. The rest is what must stay in the buffer for the next read, and the lines
// are the complete printed output.
struct ParseCase {
    const char* name;
    Bytes buffer;
    std::optional<uint8_t> awaited;
    std::optional<uint8_t> answer_seq;  // the frame parse returns
    Bytes answer_data;
    Bytes rest;
    std::vector<std::string> lines;
};

TEST_F(UartTest, ParseTable) {
    const Bytes answer = sim_frame(7, 0x81, {1, 0, 0x42});
    const Bytes crc_bad = [] {
        Bytes f = sim_frame(7, 0x81, {1, 1});
        // Flips one bit in the high CRC byte, the last of the frame. LEN and the contents stay
        // intact, so the CRC alone can reject it.
        f.back() ^= 1;
        return f;
    }();
    const Bytes log_frame = sim_frame(0, 0x84, {'h', 'i'});
    // A frame takes LEN + 2 bytes. After the false start AA F0 the parser expects 242 bytes and
    // has 11, so it must keep everything, the whole answer behind it included. LEN 3 can be
    // rejected at once, since SEQ, CMD and CRC already need 4. An answer is matched by SEQ alone,
    // and one with another SEQ is dropped with a line, not kept for later. In the last case 0xC3
    // opens a two-byte UTF-8 character that 0x28 cannot complete.
    const ParseCase cases[] = {
        {"empty", {}, 7, std::nullopt, {}, {}, {}},
        {"no start byte empties", {1, 2, 3}, 7, std::nullopt, {}, {}, {}},
        {"noise before the start byte", cat({{0x00, 0x55}, answer}), 7, 7, {1, 0, 0x42}, {}, {}},
        {"split frame waits", Bytes(answer.begin(), answer.begin() + 4), 7, std::nullopt, {}, Bytes(answer.begin(), answer.begin() + 4), {}},
        {"lone start byte waits", {0x11, 0xAA}, 7, std::nullopt, {}, {0xAA}, {}},
        {"false start with a large LEN holds back", cat({{0xAA, 0xF0}, answer}), 7, std::nullopt, {}, cat({{0xAA, 0xF0}, answer}), {}},
        {"LEN 3 dropped, parsing goes on", cat({{0xAA, 0x03, 1, 2, 3}, answer}), 7, 7, {1, 0, 0x42}, {},
         {"[dali] CRC error in received frame, discarding\n"}},
        {"bad CRC", cat({crc_bad, answer}), 7, 7, {1, 0, 0x42}, {}, {"[dali] CRC error in received frame, discarding\n"}},
        {"unsolicited then answer, rest kept", cat({log_frame, answer, {0xAA}}), 7, 7, {1, 0, 0x42}, {0xAA},
         {"[dali-mcu] hi\n"}},
        {"other SEQ while waiting", answer, 8, std::nullopt, {}, {},
         {"[dali] Unexpected SEQ 0x07 (waiting for Some(8)), discarding\n"}},
        {"answer while idle", answer, std::nullopt, std::nullopt, {}, {},
         {"[dali] Unexpected SEQ 0x07 (waiting for None), discarding\n"}},
        {"SEQ 0 is never an answer", sim_frame(0, 0x83, {1, 2}), std::nullopt, std::nullopt, {}, {},
         {"[dali] Unknown unsolicited CMD 0x83\n"}},
        {"log text that is not UTF-8 is not printed", sim_frame(0, 0x84, {0xC3, 0x28}), 7, std::nullopt, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto link = make_link();
        // parse removes what it consumes, so it works on a copy and the table stays as written.
        Bytes buffer = c.buffer;
        Capture::get().clear();
        auto got = link.parse(buffer, c.awaited);
        EXPECT_EQ(got.has_value(), c.answer_seq.has_value()) << c.name;
        // The check above does not end the test, so a missing answer must not be read here; the
        // remaining cases still run.
        if (got && c.answer_seq) {
            EXPECT_EQ(got->seq, *c.answer_seq) << c.name;
            EXPECT_EQ(got->cmd, 0x81) << c.name;
            EXPECT_EQ(got->data, c.answer_data) << c.name;
        }
        EXPECT_EQ(buffer, c.rest) << c.name;
        EXPECT_EQ(Capture::get().take_lines(), c.lines) << c.name;
    }
}

TEST_F(UartTest, SplitFrameIsHandledOnceComplete) {
    auto link = make_link();
    const Bytes frame = sim_frame(3, 0x83, {1, 1, 0, 0, 2, 7, 0, 0, 0, 9});
    Bytes buffer;
    // Feeds 15 of the 16 bytes one at a time. A parser that dropped any part of the unfinished
    // frame could not return it whole after the last byte.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        buffer.push_back(frame[i]);
        ASSERT_FALSE(link.parse(buffer, 3)) << i;
    }
    buffer.push_back(frame.back());
    auto got = link.parse(buffer, 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->cmd, 0x83);
    EXPECT_TRUE(buffer.empty());
}

// Nothing takes requests out of the queue, as the link is not started, so the 64 pushes fill it
// exactly.
TEST_F(UartTest, SixtyFifthWaitingRequestFailsAtOnce) {
    auto link = make_link();
    {
        for (std::size_t i = 0; i < mcu_queue_capacity; ++i) ASSERT_TRUE(link.queue_push(McuRequest{0x11, {}, {}}));
        auto [reply, dropped] = McuReply::make();
        EXPECT_FALSE(link.queue_push(McuRequest{0x11, {}, std::move(reply)}));
        // The refused request was destroyed together with its sender, which ends the wait without
        // a value. Had the sender survived, this receive would block.
        EXPECT_FALSE(dropped.receive());  // its reply end went with it
    }
    // With no thread to answer, this returns only because the full queue refuses the request at
    // once.
    auto r = link.request(0x11, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "command queue full");
}

// Holds only as long as nothing in the same test process has called dali_link_start before.
TEST(McuRequestSlot, BeforeStartIsAPortError) {
    auto r = dali_mcu_request(0x11, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "port error: DALI UART not initialized");
}

TEST(McuStatusDecode, TenAndFourteenBytes) {
    EXPECT_FALSE(decode_mcu_status(Bytes(9, 0)));
    // Ten bytes is the shortest answer that decodes. The last four are the uptime, highest byte
    // first: 00 01 51 80 is 0x15180, or 86400 seconds, one day. The currents are absent and must
    // read 0.
    auto s = decode_mcu_status(Bytes{1, 0, 0, 3, 2, 7, 0x00, 0x01, 0x51, 0x80});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->power, (std::array<bool, 2>{true, false}));
    EXPECT_EQ(mcu_bus_state_name(s->bus_state[1]), "not_powered");
    EXPECT_EQ(s->uptime, 0x15180u);
    EXPECT_EQ(s->current_ma, (std::array<uint16_t, 2>{0, 0}));
    // The four extra bytes are two currents, high byte first: 01 02 is 258 mA and 00 0C is 12 mA.
    s = decode_mcu_status(Bytes{1, 0, 0, 3, 2, 7, 0, 0, 0, 0, 0x01, 0x02, 0x00, 0x0C});
    EXPECT_EQ(s->current_ma, (std::array<uint16_t, 2>{258, 12}));
    EXPECT_EQ(mcu_bus_state_name(9), "unknown");
}

struct EventCase {
    Bytes frame;
    nlohmann::json record;  // without raw
};

TEST(InputEventDecode, SchemesAndNames) {
    // Takes the place of the configured instance types. Only instance 2 at address 5 has one, so
    // the same scheme 2 frame from address 6 must come out with a null type and a bare event
    // number.
    auto lookup = [](uint8_t addr, uint8_t instance) -> std::optional<uint8_t> {
        if (addr == 5 && instance == 2) return 3;  // an occupancy sensor
        return std::nullopt;
    };
    using nlohmann::json;
    // The address is the first byte shifted right by one: 0x0B gives 5, 0x4B gives 37. In the
    // first case bits 1 to 5 of 0xA5 give group 18, and the event is the low ten bits of the other
    // two bytes: 0x02 and 0x01 make 0x201, or 513. Bits 2 to 6 of the middle byte hold the type
    // when its top bit is clear (0x04 is type 1), else the instance (0x88 is instance 2). Events
    // without a name stay numbers, except a push button's, which becomes text such as button:0x3F.
    const EventCase cases[] = {
        {{0xA5, 0x02, 0x01}, {{"scheme", 3}, {"addr", nullptr}, {"instance", nullptr}, {"type", 0}, {"typeName", "unknown"}, {"group", 18}, {"event", 513}}},
        {{0x0B, 0x04, 0x02}, {{"scheme", 1}, {"addr", 5}, {"instance", nullptr}, {"type", 1}, {"typeName", "pushButton"}, {"group", nullptr}, {"event", "shortPress"}}},
        {{0x4B, 0x04, 0x3F}, {{"scheme", 1}, {"addr", 37}, {"instance", nullptr}, {"type", 1}, {"typeName", "pushButton"}, {"group", nullptr}, {"event", "button:0x3F"}}},
        {{0x0B, 0x88, 0x07}, {{"scheme", 2}, {"addr", 5}, {"instance", 2}, {"type", 3}, {"typeName", "occupancySensor"}, {"group", nullptr}, {"event", "occupiedMovementRepeat"}}},
        {{0x0B, 0x88, 0x02}, {{"scheme", 2}, {"addr", 5}, {"instance", 2}, {"type", 3}, {"typeName", "occupancySensor"}, {"group", nullptr}, {"event", "occupied"}}},
        {{0x0D, 0x88, 0x01}, {{"scheme", 2}, {"addr", 6}, {"instance", 2}, {"type", nullptr}, {"typeName", nullptr}, {"group", nullptr}, {"event", 1}}},
        {{0x83, 0x8C, 0x00}, {{"scheme", 0}, {"addr", nullptr}, {"instance", 3}, {"type", 1}, {"typeName", "pushButton"}, {"group", nullptr}, {"event", "buttonReleased"}}},
        {{0xC0, 0x0C, 0x04}, {{"scheme", 4}, {"addr", nullptr}, {"instance", nullptr}, {"type", 3}, {"typeName", "occupancySensor"}, {"group", nullptr}, {"event", "vacantRepeat"}}},
        {{0xC0, 0x10, 0x01}, {{"scheme", 4}, {"addr", nullptr}, {"instance", nullptr}, {"type", 4}, {"typeName", "lightSensor"}, {"group", nullptr}, {"event", 1}}},
    };
    for (const auto& c : cases) {
        auto e = decode_input_event(c.frame[0], c.frame[1], c.frame[2], lookup);
        ASSERT_TRUE(e);
        json expected = c.record;
        expected["raw"] = c.frame;
        EXPECT_EQ(e->record(), expected) << json(c.frame).dump();
    }
    // Top bits 11 in the first byte together with a set top bit in the second fit none of the five
    // schemes, so there is no event at all.
    EXPECT_FALSE(decode_input_event(0xC0, 0x80, 0x00, lookup));
    // The frame's own type is what the console shows; scheme 2 carries none.
    EXPECT_EQ(decode_input_event(0x0B, 0x88, 0x07, lookup)->frame_type, std::nullopt);
}

TEST_F(UartTest, BusEventIsCountedPrintedAndWrittenToTheModel) {
    auto link = make_link();
    // The data of a bus event is the channel byte, the length in bits and the frame's bytes. Only
    // the 24-bit frame is decoded as an input event; the 16-bit one is printed and counted. The
    // third has no length byte and must leave no trace.
    Bytes buffer = cat({sim_frame(0, 0x82, {1, 24, 0xA5, 0x02, 0x01}), sim_frame(0, 0x82, {2, 16, 0x0B, 0x90}),
                        sim_frame(0, 0x82, {1})});
    EXPECT_FALSE(link.parse(buffer, std::nullopt));
    EXPECT_EQ(Capture::get().take_lines(),
              (std::vector<std::string>{"[dali] DALI event ch1 24bit: [A5, 02, 01]\n",
                                        "[dali] Input event ch1 scheme=3 addr=None type=Some(0) inst=None group=Some(18) \u2192 513\n",
                                        "[dali] DALI event ch2 16bit: [0B, 90]\n"}));
    EXPECT_EQ(counters.channels[0].event_count, 1u);
    EXPECT_EQ(counters.channels[1].event_count, 1u);
    const auto writes = model.writes();
    // One input event makes three writes in this order: the latest event, the list entry under its
    // id, then the id itself. Only the list entry carries a time.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].path, "/dali/status/ch1/input/event");
    EXPECT_TRUE(writes[0].force);
    EXPECT_EQ(writes[0].value["raw"], (nlohmann::json{0xA5, 0x02, 0x01}));
    EXPECT_FALSE(writes[0].value.contains("ts"));
    EXPECT_EQ(writes[1].path, "/dali/status/ch1/input/events/1");
    EXPECT_TRUE(writes[1].force);
    EXPECT_TRUE(writes[1].value["ts"].is_number_unsigned());
    EXPECT_EQ(writes[2].path, "/dali/status/ch1/input/events/id");
    EXPECT_EQ(writes[2].value, 1u);
    EXPECT_FALSE(writes[2].force);
}

TEST_F(UartTest, SchemeTwoTakesTheTypeFromTheModelAndPrintsNone) {
    // The path holds address 5 and instance 2, which is what 0x0B and 0x88 in the frame below
    // decode to.
    model.put("/dali/conf/ch2/input/5/instance2Type", 3);
    auto link = make_link();
    Bytes buffer = sim_frame(0, 0x82, {2, 24, 0x0B, 0x88, 0x05});
    (void)link.parse(buffer, std::nullopt);
    auto lines = Capture::get().take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[dali] Input event ch2 scheme=2 addr=Some(5) type=None inst=Some(2) group=None \u2192 \"movementRepeat\"\n");
    EXPECT_EQ(model.writes()[0].value["typeName"], "occupancySensor");
}

TEST_F(UartTest, UnknownSchemeBitsArePrintedOnly) {
    auto link = make_link();
    // The scheme bits are the top two of 0xC1 and the top one of 0x80, hence 111. The raw event
    // line is printed first, so the message is the last line.
    Bytes buffer = sim_frame(0, 0x82, {1, 24, 0xC1, 0x80, 0x00});
    (void)link.parse(buffer, std::nullopt);
    EXPECT_EQ(Capture::get().take_lines().back(), "[dali] Unknown event scheme bits: 111\n");
    EXPECT_TRUE(model.writes().empty());
}

TEST_F(UartTest, TwentyFirstEventRemovesTheFirst) {
    auto link = make_link();
    for (int i = 0; i < 21; ++i) {
        Bytes buffer = sim_frame(0, 0x82, {1, 24, 0x0B, 0x04, 0x02});
        (void)link.parse(buffer, std::nullopt);
    }
    auto writes = model.writes();
    // The first 20 events make three writes each. The 21st adds a fourth, a null that removes
    // entry 21 - 20 = 1, after the new id has been written.
    ASSERT_EQ(writes.size(), 20u * 3 + 4);
    EXPECT_EQ(writes[writes.size() - 2].path, "/dali/status/ch1/input/events/id");
    EXPECT_EQ(writes[writes.size() - 2].value, 21u);
    EXPECT_EQ(writes.back().path, "/dali/status/ch1/input/events/1");
    EXPECT_TRUE(writes.back().value.is_null());
    // The ids are indexed by the channel byte itself, here 1, unlike the traffic counters, where
    // byte 1 lands in slot 0.
    EXPECT_EQ(counters.last_event_id[1], 21u);
}

TEST_F(UartTest, EachChannelByteKeepsItsLastTwentyEvents) {
    // Channel bytes above 1 (here 2 and 3, alternating) each keep their own list.
    auto link = make_link();
    // Each of the two bytes gets 200 events. With one shared count, ch2 would receive only every
    // second id, and removing the entry 20 ids back would leave it 10 entries instead of 20.
    for (int i = 0; i < 400; ++i) {
        Bytes buffer = sim_frame(0, 0x82, {static_cast<uint8_t>(2 + i % 2), 24, 0x0B, 0x04, 0x02});
        (void)link.parse(buffer, std::nullopt);
    }
    for (const char* line : {"ch2", "ch3"}) {
        std::set<std::string> kept;
        const std::string prefix = fmt::format("/dali/status/{}/input/events/", line);
        // Replays the writes in order, a null taking its entry out again, to find what the list
        // holds at the end. The id path is no entry and is skipped. Event 200 removed entry 180,
        // so 181 to 200 remain.
        for (const auto& w : model.writes()) {
            if (w.path.rfind(prefix, 0) != 0 || w.path == prefix + "id") continue;
            if (w.value.is_null()) kept.erase(w.path);
            else kept.insert(w.path);
        }
        EXPECT_EQ(kept.size(), 20u) << line;
        EXPECT_TRUE(kept.count(prefix + "200")) << line;
        EXPECT_TRUE(kept.count(prefix + "181")) << line;
    }
}

TEST_F(UartTest, BusFaults) {
    auto link = make_link();
    // A null log or line means that nothing may appear there: faults go to the log, while the
    // cleared report is a printed line.
    struct Case {
        uint8_t code;
        const char* log;
        const char* line;
        const char* state;
    };
    const Case cases[] = {
        {1, "Bus short circuit | ch2: power cut", nullptr, "short"},
        {2, nullptr, "[dali] BUS FAULT ch2: cleared \u2014 power restored\n", "ok"},
        {3, "Bus overcurrent | ch2: current exceeded 200 mA, power cut", nullptr, "overcurrent"},
        {0x1C, "Bus fault | ch2: code 0x1C", nullptr, "unknown"},
    };
    for (const auto& c : cases) {
        Bytes buffer = sim_frame(0, 0x85, {2, c.code});
        (void)link.parse(buffer, std::nullopt);
        // Both outputs are taken for each code, so text left by an earlier code cannot satisfy or
        // spoil a later check.
        auto logs = Capture::get().take_logs();
        auto lines = Capture::get().take_lines();
        EXPECT_EQ(logs, c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{}) << int(c.code);
        EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << int(c.code);
        ASSERT_FALSE(model.writes().empty());
        EXPECT_EQ(model.writes().back().path, "/dali/status/bus/ch2/bus");
        EXPECT_EQ(model.writes().back().value, c.state);
    }
    // Carries the channel byte but no fault code, so the model must stay as it is.
    Bytes shorter = sim_frame(0, 0x85, {2});
    const auto before = model.writes().size();
    (void)link.parse(shorter, std::nullopt);
    EXPECT_EQ(model.writes().size(), before);
}

TEST_F(UartTest, BootReportWithUnknownReasonAndPowerOnlyWhereSet) {
    model.put("/dali/conf/ch1/power", true);
    model.put("/dali/conf/ch2/power", false);
    auto link = make_link();
    // The data is firmware major, minor and reset reason. Reason 7 has no name and must still be
    // reported, as unknown, to the console and the model.
    Bytes buffer = sim_frame(0, 0x86, {1, 4, 7});
    (void)link.parse(buffer, std::nullopt);
    EXPECT_EQ(Capture::get().take_lines(),
              (std::vector<std::string>{"[dali] MCU booted: firmware v1.4, reason: unknown\n",
                                        "[dali] Queued power re-enable for ch1\n"}));
    // Power is only queued here: parse belongs to the link's thread, which carries out the
    // requests and so cannot wait for one itself. The single write is the boot report.
    ASSERT_EQ(model.writes().size(), 1u);
    EXPECT_EQ(model.writes()[0].path, "/dali/status/mcu");
    EXPECT_EQ(model.writes()[0].value, (nlohmann::json{{"firmware", "1.4"}, {"resetReason", "unknown"}}));
    // One request waits: 63 more fit, the 64th does not.
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(link.queue_push(McuRequest{0x11, {}, {}}));
    EXPECT_FALSE(link.queue_push(McuRequest{0x11, {}, {}}));
}

TEST_F(UartTest, BootReportWithAFullQueueStillPrints) {
    model.put("/dali/conf/ch1/power", true);
    // A text is not the boolean true, so ch2 gets no power request, just as if the setting were
    // false.
    model.put("/dali/conf/ch2/power", "yes");
    auto link = make_link();
    for (std::size_t i = 0; i < mcu_queue_capacity; ++i) ASSERT_TRUE(link.queue_push(McuRequest{0x11, {}, {}}));
    // The second report lacks the reason byte and is ignored, so only the first one prints. Its
    // lines are expected to be the same with all 64 places taken as with room in the queue.
    Bytes buffer = cat({sim_frame(0, 0x86, {2, 0, 1}), sim_frame(0, 0x86, {2, 0})});
    (void)link.parse(buffer, std::nullopt);
    EXPECT_EQ(Capture::get().take_lines(),
              (std::vector<std::string>{"[dali] MCU booted: firmware v2.0, reason: power-on\n",
                                        "[dali] Queued power re-enable for ch1\n"}));
}

}  // namespace
}  // namespace tavik::dali

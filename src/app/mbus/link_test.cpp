// The line transport, meter reads, the secondary search and the jobs, against
// a simulated bus on a simulated clock; the model is the real one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include "foundation/hex.hpp"
#include "loggers/logger.hpp"
#include "mbus/command.hpp"
#include "mbus/channels.hpp"
#include "mbus/poll.hpp"
#include "mbus/runtime.hpp"
#include "mbus/scan.hpp"
#include "mbus/sim_bus.hpp"
#include "statra/store.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/quiet_model.hpp"

namespace tavik::mbus {
namespace {

using nlohmann::json;
using test::hex;
using test::SimBus;
using test::SimMeter;
using namespace std::chrono_literals;

struct Logged {
    std::string message, detail;
};

const auto* const env =
    ::testing::AddGlobalTestEnvironment(new test_support::QuietModel([] { test_support::LogCapture::get(); }));

std::vector<Logged> take_logs() {
    std::vector<Logged> logs;
    for (const auto& r : test_support::LogCapture::get().take()) logs.push_back({r.message, r.detail.value_or("")});
    return logs;
}

json model(const std::string& path) {
    auto v = statra::store_get(path);
    return v ? *v : json("<absent>");
}

struct Line {
    SimBus* bus;
    MbusTransport t;
    std::vector<std::string> out;
    explicit Line(uint32_t baud = 2400) {
        auto [sim, b] = SimBus::line();
        bus = b;
        t = mbus_make_transport(std::move(sim), baud);
        t.env.print = [this](std::string_view s) { out.emplace_back(s); };
    }
    bool printed(std::string_view needle) const {
        for (const auto& l : out)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
};

const Duration kWindow = mbus_timing(2400, std::nullopt).response_window;

TEST(MbusTransport, WireLogJunkAndQuietGap) {
    Line line;
    line.t.wire_log = true;
    line.bus->noise = hex("00 FF E5");
    ASSERT_TRUE(mbus_line_send(line.t, hex("10 40 FD 3D 16")).ok());
    auto r = mbus_line_receive(line.t, kWindow);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, hex("E5"));
    EXPECT_EQ(line.out, (std::vector<std::string>{"[mbus] line tx: 10 40 FD 3D 16\n",
                                                  "[mbus] line rx: skipping 2 junk byte(s): [00, FF]\n",
                                                  "[mbus] line rx: E5 (first byte after 0 ms)\n"}));
    // The next send waits for the rest of the quiet gap.
    line.bus->port.clock += 30ms;
    line.bus->noise.clear();
    ASSERT_TRUE(mbus_line_send(line.t, hex("10 40 05 45 16")).ok());
    ASSERT_EQ(line.bus->sleeps.size(), 1u);
    EXPECT_EQ(line.bus->sleeps[0], 70ms);
    // Silence clears the last reception: no wait before the next send.
    r = mbus_line_receive(line.t, kWindow);
    EXPECT_TRUE(!r.ok() && r.error().timed_out());
    EXPECT_EQ(line.out.back(), "[mbus] line rx: silence\n");
    EXPECT_FALSE(line.t.last_rx);
    ASSERT_TRUE(mbus_line_send(line.t, hex("10 40 05 45 16")).ok());
    EXPECT_EQ(line.bus->sleeps.size(), 1u);
}

TEST(MbusTransport, OnlyJunkAndRepairedStart) {
    Line line;
    line.bus->noise = hex("FF FF");
    ASSERT_TRUE(mbus_line_send(line.t, hex("10 40 05 45 16")).ok());
    auto r = mbus_line_receive(line.t, kWindow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, MbusRxError::Kind::InvalidData);
    EXPECT_EQ(r.error().text, "only junk bytes in this window");
    EXPECT_TRUE(line.t.last_rx);
    EXPECT_TRUE(line.out.empty());  // no wire log

    auto frame = test::rsp_ud(5, test::long_header("12345678", "PAD", 1, 7));
    line.bus->noise.assign(frame.begin() + 1, frame.end());
    ASSERT_TRUE(mbus_line_send(line.t, hex("10 7B 05 80 16")).ok());
    r = mbus_line_receive(line.t, kWindow);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, frame);
    EXPECT_TRUE(line.printed("reconstructed it, checksum verified"));

    // A response timeout of 0 gives one look at the line, not a hang.
    line.bus->noise.clear();
    r = mbus_line_receive(line.t, Duration::zero());
    EXPECT_TRUE(!r.ok() && r.error().timed_out());
}

TEST(MbusTransport, WaitQuietGivesUpAfterFiveSeconds) {
    Line line;
    line.bus->noise = hex("FF");
    // Every receive of the wait hears noise, since each send... there is no
    // send: feed the noise through a line that is never quiet.
    auto noisy = std::make_unique<serial::FakeSerialLine>();
    for (int i = 0; i < 1000; ++i) noisy->arrive({0xFF}, 10ms * (i + 1));
    MbusTransport t = mbus_make_transport(std::move(noisy), 2400);
    std::vector<std::string> out;
    t.env.print = [&](std::string_view s) { out.emplace_back(s); };
    mbus_wait_quiet(t);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "[mbus] line: still noisy after 5 seconds of waiting \u2014 continuing anyway\n");
}

TEST(MbusTransport, DeadlineGrowsOnceTheLengthIsKnown) {
    // A 27-byte frame at 2400 baud: its start arrives just inside a 200 ms
    // window; the deadline then moves to 190 ms + 1.2 x 23 byte times + 500 ms
    // (about 816 ms), so the rest is taken at 600 ms and not at 1500 ms.
    const auto frame = test::rsp_ud(5, test::cat(test::long_header("12345678", "PAD", 1, 7), hex("04 06 01 00 00 00")));
    struct Case {
        Duration rest_at;
        bool complete;
    } cases[] = {{600ms, true}, {1500ms, false}};
    for (const auto& c : cases) {
        auto line = std::make_unique<serial::FakeSerialLine>();
        line->arrive(std::span(frame).first(4), 190ms);
        line->arrive(std::span(frame).subspan(4), c.rest_at);
        MbusTransport t = mbus_make_transport(std::move(line), 2400);
        t.wire_log = true;
        std::vector<std::string> out;
        t.env.print = [&](std::string_view s) { out.emplace_back(s); };
        auto r = mbus_line_receive(t, 200ms);
        ASSERT_EQ(r.ok(), c.complete);
        if (c.complete) {
            EXPECT_EQ(*r, frame);
            EXPECT_EQ(out.back(), "[mbus] line rx: " + mbus_hex_dump(frame) + " (first byte after 190 ms)\n");
        } else {
            EXPECT_EQ(r.error().text, "incomplete frame at window end: " + hex_list(std::vector<uint8_t>(
                                                                                frame.begin(), frame.begin() + 4)));
        }
    }
}

SimMeter meter(std::string id, std::optional<uint8_t> address = std::nullopt) {
    SimMeter m;
    m.id = std::move(id);
    m.address = address;
    return m;
}

TEST(MbusPoll, PrimaryReadFollowsTheFrameCountBit) {
    Line line;
    auto m = meter("12345678", 5);
    m.pages = {hex("04 06 01 00 00 00"), hex("04 06 02 00 00 00"), hex("04 13 2E 16 00 00")};
    line.bus->meters.push_back(m);
    auto r = mbus_poll_meter(line.t, {std::nullopt, "", 5}, kWindow);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(line.bus->written_hex(), (std::vector<std::string>{"10 40 05 45 16", "10 7B 05 80 16", "10 5B 05 60 16",
                                                                 "10 7B 05 80 16"}));
    EXPECT_EQ(r->serial, "12345678");
    EXPECT_EQ(r->values["energy"]["value"], 1.0);
    EXPECT_EQ(r->values["energy2"]["value"], 2.0);
    EXPECT_DOUBLE_EQ(r->values["volume"]["value"].get<double>(), 5.678);
    EXPECT_FALSE(r->more_records_follow);
}

TEST(MbusPoll, Failures) {
    using Kind = MbusPollError::Kind;
    struct Case {
        const char* name;
        SimMeter m;
        MbusPollTarget target;
        std::optional<Kind> error;
        std::size_t frames_sent;
    };
    auto silent = meter("12345678");
    silent.fault = SimMeter::Fault::Silent;
    auto ack = meter("12345678", 3);
    ack.fault = SimMeter::Fault::AckOnRequest;
    auto bad_cs = meter("12345678");
    bad_cs.fault = SimMeter::Fault::BadChecksum;
    auto forever = meter("12345678", 3);
    forever.more_forever = true;
    auto sixteen = meter("12345678", 3);
    sixteen.pages.assign(16, hex("01 06 01"));
    auto undecodable = meter("12345678", 3);
    undecodable.pages = {hex("04 06 01")};
    const Case cases[] = {
        {"select silence", silent, {std::nullopt, "12345678", std::nullopt}, Kind::SelectFailed, 2},
        {"bad id mask", meter("12345678"), {std::nullopt, "1234567A", std::nullopt}, Kind::SelectFailed, 1},
        {"nobody at the address", meter("12345678", 4), {std::nullopt, "", 3}, Kind::NoResponse, 2},
        {"E5 instead of data", ack, {std::nullopt, "", 3}, Kind::BadReply, 4},
        {"bad checksum", bad_cs, {std::nullopt, "12345678", std::nullopt}, Kind::BadReply, 5},
        {"more records forever", forever, {std::nullopt, "", 3}, Kind::BadReply, 17},
        {"sixteen pages", sixteen, {std::nullopt, "", 3}, std::nullopt, 17},
        {"decode failure", undecodable, {std::nullopt, "", 3}, Kind::Decode, 2},
    };
    for (const auto& c : cases) {
        Line line;
        line.bus->meters.push_back(c.m);
        auto r = mbus_poll_meter(line.t, c.target, kWindow);
        EXPECT_EQ(line.bus->written.size(), c.frames_sent) << c.name;
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(r->values.size(), 16u) << c.name;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, *c.error) << c.name;
        if (*c.error == Kind::Decode) {
            EXPECT_EQ(r.error().text, "data record: record at offset 0 is truncated");
        }
    }
}

TEST(MbusPoll, SelectRetriesADamagedAcknowledgement) {
    Line line;
    line.bus->meters = {meter("12345678"), meter("12345679")};
    // Both match the mask with a wildcard: their acknowledgements collide three times.
    auto r = mbus_poll_meter(line.t, {std::nullopt, "1234567F", std::nullopt}, kWindow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, MbusPollError::Kind::BadReply);
    EXPECT_EQ(line.bus->written.size(), 4u);
}

TEST(MbusScan, FindsMetersThroughCollisionsAndReportsTwins) {
    Line line;
    auto twin_a = meter("55555555");
    auto twin_b = meter("55555555");
    line.bus->meters = {meter("12345678"), meter("92345678"), meter("00000001"), twin_a, twin_b};
    line.bus->meters[2].medium = 0x04;
    ASSERT_TRUE(statra::store_set("/mbus/conf/s1/meters/00000001", json{{"name", "Kept"}, {"medium", "Heat"}}, false,
                                  statra::ChangeOrigin::rest())
                    .ok());
    take_logs();
    mbus_run_job(MbusJob{MbusJob::Kind::Scan, "s1", "", "", nullptr}, line.t, mbus_timing(2400, std::nullopt));

    EXPECT_EQ(model("/mbus/status/s1/scan/foundCount"), 3);
    EXPECT_EQ(model("/mbus/status/s1/scan/found/12345678"),
              json({{"manufacturer", "PAD"}, {"medium", "Water"}, {"mediumCode", 7}, {"new", true}}));
    EXPECT_EQ(model("/mbus/status/s1/scan/found/92345678/new"), true);
    EXPECT_EQ(model("/mbus/status/s1/scan/found/00000001/new"), false);
    EXPECT_EQ(model("/mbus/conf/s1/meters/12345678"),
              json({{"manufacturer", "PAD"}, {"medium", "Water"}, {"mediumCode", 7}, {"version", 1},
                    {"name", "Water 12345678"}}));
    EXPECT_EQ(model("/mbus/conf/s1/meters/00000001/name"), "Kept");
    EXPECT_EQ(model("/mbus/status/s1/scan/state"), "error");
    EXPECT_EQ(model("/mbus/status/s1/scan/error"), "more than one device answers to serial 55555555");
    EXPECT_EQ(model("/mbus/status/s1/scan/command"), "<absent>");
    EXPECT_TRUE(line.printed("[mbus] scan: several meters answered together (search pattern FFFFFFF8), narrowing "
                             "down \u2014 step 1 of 8\n"));
    // 12345678 and 92345678 differ only in the first digit: apart at depth 8.
    EXPECT_TRUE(line.printed("(search pattern F2345678), narrowing down \u2014 step 7 of 8"));
    EXPECT_FALSE(line.printed("(search pattern 12345678)"));
    EXPECT_TRUE(line.printed("[mbus] scan: found meter 92345678 (PAD, Water)\n"));
    EXPECT_TRUE(line.printed("[mbus] scan: more than one device answers to the exact serial 55555555"));
    const auto logs = take_logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.front().message, "M-Bus scan finished with problems");
    EXPECT_EQ(logs.front().detail, "channel=s1 more than one device answers to serial 55555555");
}

TEST(MbusScan, CorruptMeterAtFullDepthIsAProblem) {
    Line line;
    auto bad = meter("00000007");
    bad.fault = SimMeter::Fault::BadChecksum;
    line.bus->meters = {bad};
    MbusScanContext ctx;
    ctx.channel = "s2";
    ASSERT_TRUE(mbus_scan_probe(line.t, mbus_timing(2400, std::nullopt), "FFFFFFF7", 1, ctx).ok());
    EXPECT_EQ(ctx.found_count, 0u);
    EXPECT_EQ(ctx.problems, (std::vector<std::string>{
                                "meter 00000007 answers but its replies arrive corrupted \u2014 check its wiring/settings"}));
    line.bus->fail_writes();
    auto failed = mbus_scan_probe(line.t, mbus_timing(2400, std::nullopt), "FFFFFFF7", 1, ctx);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "select FFFFFFF7: send failed: Input/output error (os error 5)");
}

int selects_written(const SimBus& bus) {
    int n = 0;
    for (const auto& w : bus.written) n += w.size() == 17 && w[0] == 0x68 ? 1 : 0;
    return n;
}

TEST(MbusScan, ALineWhereEverySelectCollidesEndsAtTheProbeBound) {
    Line line;
    line.bus->noise = {0x65};  // every select draws a garbled answer
    take_logs();
    const auto started = std::chrono::steady_clock::now();
    mbus_run_job(MbusJob{MbusJob::Kind::Scan, "b1", "", "", nullptr}, line.t, mbus_timing(2400, std::nullopt));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(selects_written(*line.bus), static_cast<int>(kMaxScanProbes));
    EXPECT_EQ(model("/mbus/status/b1/scan/state"), "error");
    EXPECT_EQ(model("/mbus/status/b1/scan/error"),
              "scan ended after 20000 search patterns without finishing \u2014 more than 250 meters would need; "
              "something on the line answers every pattern");
    EXPECT_EQ(model("/mbus/status/b1/scan/command"), "<absent>");
    EXPECT_FALSE(take_logs().empty());
    std::printf("[figure] every select colliding: %d probes, %.0f s of simulated line time at 2400 baud, %lld ms here\n",
                selects_written(*line.bus), std::chrono::duration<double>(line.bus->elapsed()).count(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // A real line of 250 meters colliding in every digit stays below the bound.
    Line busy;
    for (int i = 0; i < 250; ++i) busy.bus->meters.push_back(meter(fmt::format("{}{:07}", i / 125, (i % 125) * 7919)));
    MbusScanContext ctx;
    ctx.channel = "b2";
    for (char d = '0'; d <= '9'; ++d)
        ASSERT_TRUE(mbus_scan_probe(busy.t, mbus_timing(2400, std::nullopt), std::string("FFFFFFF") + d, 1, ctx).ok());
    EXPECT_EQ(ctx.found_count, 250u);
    EXPECT_LT(ctx.probes, kMaxScanProbes / 2);
    std::printf("[figure] 250 meters in pairs differing only in the first digit: %llu probes\n",
                static_cast<unsigned long long>(ctx.probes));
}

TEST(MbusScan, StopEndsARunningScanWithinOneProbe) {
    const auto stops = mbus_scan_stops("st");
    Line line;
    line.bus->noise = {0x65};
    line.t.env.print = [&](std::string_view s) {
        line.out.emplace_back(s);
        if (s.find("narrowing down") != std::string_view::npos) stops->fetch_add(1);  // written during probe 1
    };
    mbus_run_job(MbusJob{MbusJob::Kind::Scan, "st", "", "", nullptr}, line.t, mbus_timing(2400, std::nullopt));
    EXPECT_EQ(selects_written(*line.bus), 1);
    EXPECT_EQ(model("/mbus/status/st/scan/state"), "error");
    EXPECT_EQ(model("/mbus/status/st/scan/error"), "scan stopped");
    EXPECT_EQ(model("/mbus/status/st/scan/command"), "<absent>");

    // The primary scan looks before each address: one asked for before the
    // stop ends at once, one asked for after it runs.
    Line primary;
    primary.bus->meters = {meter("12345678", 7)};
    mbus_run_job(MbusJob{MbusJob::Kind::ScanPrimary, "st", "", "", nullptr}, primary.t, mbus_timing(2400, std::nullopt));
    EXPECT_TRUE(primary.bus->written.empty());
    EXPECT_EQ(model("/mbus/status/st/scan/state"), "error");
    EXPECT_EQ(model("/mbus/status/st/scan/error"), "scan stopped");
    mbus_run_job(MbusJob{MbusJob::Kind::ScanPrimary, "st", "", "", nullptr, stops->load()}, primary.t,
                 mbus_timing(2400, std::nullopt));
    EXPECT_EQ(model("/mbus/status/st/scan/state"), "done");
    EXPECT_EQ(model("/mbus/status/st/scan/foundCount"), 1);
}

TEST(MbusScan, PrimaryScanFindsMetersAndClashes) {
    Line line;
    auto clash = meter("11111111", 3);
    clash.fault = SimMeter::Fault::Garbage;
    auto clash9 = meter("22222222", 9);
    clash9.fault = SimMeter::Fault::BadChecksum;
    auto late = meter("33333333", 5);
    late.reply_address = 4;  // the answer to address 4 came after its window
    line.bus->meters = {meter("12345678", 7), clash, clash9, late};
    take_logs();
    mbus_run_job(MbusJob{MbusJob::Kind::ScanPrimary, "p1", "", "", nullptr}, line.t, mbus_timing(2400, std::nullopt));
    EXPECT_EQ(line.bus->written.size(), 250u);
    EXPECT_EQ(model("/mbus/status/p1/scan/state"), "done");
    EXPECT_EQ(model("/mbus/status/p1/scan/error"), "Two meters share address 3; Two meters share address 9");
    EXPECT_EQ(model("/mbus/status/p1/scan/foundCount"), 1);
    EXPECT_EQ(model("/mbus/status/p1/scan/found/12345678/primaryAddress"), 7);
    EXPECT_EQ(model("/mbus/conf/p1/meters/12345678/primaryAddress"), 7);
    EXPECT_EQ(model("/mbus/status/p1/scan/found/33333333"), "<absent>");
    EXPECT_EQ(model("/mbus/conf/p1/meters/33333333"), "<absent>");
    bool logged = false;
    for (const auto& l : take_logs())
        logged |= l.message == "M-Bus meters share a primary address" &&
                  l.detail == "channel=p1 Two meters share address 3; Two meters share address 9";
    EXPECT_TRUE(logged);
}

MbusJob command(const std::string& channel, const std::string& meter_key, const std::string& text) {
    return MbusJob{MbusJob::Kind::Command, channel, meter_key, text, nullptr};
}

TEST(MbusJobs, RawCommands) {
    struct Case {
        std::string text;
        json result;
    } cases[] = {
        {"  51 0a ff ", {{"state", "done"}, {"response", "E5"}}},
        {"", {{"state", "error"}, {"error", "Enter the command as hex bytes."}}},
        {"51G0", {{"state", "error"}, {"error", "'G' is not valid hex."}}},
        // A character outside ASCII is named whole, not as one of its bytes.
        {"\u00e91", {{"state", "error"}, {"error", "'\u00e9' is not valid hex."}}},
        {"\uff21\uff22", {{"state", "error"}, {"error", "'\uff21' is not valid hex."}}},
        {"1\u20ac", {{"state", "error"}, {"error", "'\u20ac' is not valid hex."}}},
        {"12\U0001F600", {{"state", "error"}, {"error", "'\U0001F600' is not valid hex."}}},
        {"510", {{"state", "error"}, {"error", "Hex command must have an even number of digits."}}},
        {std::string(506, 'A'),
         {{"state", "error"}, {"error", "Command is too long \u2014 252 bytes maximum"}}},
        {std::string(504, 'A'), {{"state", "done"}, {"response", "E5"}}},
    };
    for (const auto& c : cases) {
        Line line;
        line.bus->meters = {meter("12345678")};
        mbus_run_job(command("r1", "12345678", c.text), line.t, mbus_timing(2400, std::nullopt));
        EXPECT_EQ(model("/mbus/status/r1/meters/12345678/commandResult"), c.result) << c.text;
        EXPECT_EQ(model("/mbus/status/r1/meters/12345678/command"), "<absent>");
        if (c.result["state"] == "done") {
            EXPECT_EQ(line.bus->meters[0].commands.back().size(), c.text.size() > 20 ? 252u : 3u);
        }
    }
    Line line;
    line.bus->meters = {meter("12345678")};
    mbus_run_job(command("r1", "12345678", "  51 0a ff "), line.t, mbus_timing(2400, std::nullopt));
    EXPECT_TRUE(line.printed("[mbus] raw command to 12345678: 510AFF\n"));
    // The select came before the command: SND_NKE, select, SND_UD with FCB set.
    ASSERT_EQ(line.bus->written.size(), 3u);
    EXPECT_EQ(mbus_hex_dump(line.bus->written[2]), "68 05 05 68 73 FD 51 0A FF CA 16");
}

TEST(MbusJobs, RawCommandAddressingAndSilence) {
    ASSERT_TRUE(statra::store_set("/mbus/conf/r2/meters/12345678", json{{"primaryAddress", 0}}, false,
                                  statra::ChangeOrigin::rest())
                    .ok());
    Line line;
    auto m = meter("12345678", 0);
    m.fault = SimMeter::Fault::Silent;
    line.bus->meters = {m};
    mbus_run_job(command("r2", "12345678", "00"), line.t, mbus_timing(2400, std::nullopt));
    EXPECT_TRUE(line.printed("[mbus] channel r2: meter 12345678 has primary address 0 outside 1-250; addressing by "
                             "serial instead\n"));
    EXPECT_EQ(model("/mbus/status/r2/meters/12345678/commandResult/error"), "Could not select the meter.");

    ASSERT_TRUE(statra::store_set("/mbus/conf/r2/meters/12345678", json{{"primaryAddress", 9}}, false,
                                  statra::ChangeOrigin::rest())
                    .ok());
    Line direct;
    direct.bus->meters = {meter("12345678", 4)};
    mbus_run_job(command("r2", "12345678", "00"), direct.t, mbus_timing(2400, std::nullopt));
    EXPECT_EQ(model("/mbus/status/r2/meters/12345678/commandResult"),
              json({{"state", "error"}, {"error", "The meter did not answer"}}));
    EXPECT_EQ(direct.bus->written_hex().front(), "10 40 09 49 16");
    EXPECT_EQ(direct.bus->written.size(), 3u);  // SND_NKE, then two attempts

    // A command finding another one in progress only reports it.
    ASSERT_TRUE(statra::store_set("/mbus/status/r2/meters/12345678/commandResult/state", "sending", false,
                                  statra::ChangeOrigin::rest())
                    .ok());
    Line busy;
    mbus_run_job(command("r2", "12345678", "00"), busy.t, mbus_timing(2400, std::nullopt));
    EXPECT_TRUE(busy.bus->written.empty());
    EXPECT_EQ(model("/mbus/status/r2/meters/12345678/commandResult"),
              json({{"state", "sending"}, {"error", "A command is already in progress for this meter."}}));
}

TEST(MbusJobs, SetAddress) {
    struct Case {
        json value;
        const char* error;  // nullptr: success
    } cases[] = {
        {251, "Primary address must be between 1 and 250."},
        {0, "Primary address must be between 1 and 250."},
        {5.5, "Primary address must be a number between 1 and 250."},
        {-3, "Primary address must be a number between 1 and 250."},
        {"7", "Primary address must be a number between 1 and 250."},
        {17, nullptr},
    };
    for (const auto& c : cases) {
        Line line;
        line.bus->meters = {meter("12345678", 3)};
        mbus_run_job(MbusJob{MbusJob::Kind::SetAddress, "a1", "12345678", "", c.value}, line.t,
                     mbus_timing(2400, std::nullopt));
        const json result = model("/mbus/status/a1/meters/12345678/commandResult");
        EXPECT_EQ(model("/mbus/status/a1/meters/12345678/setAddress"), "<absent>");
        if (c.error) {
            EXPECT_EQ(result, json({{"state", "error"}, {"error", c.error}})) << c.value;
            EXPECT_TRUE(line.bus->written.empty());
        } else {
            EXPECT_EQ(result, json({{"state", "done"}}));
            EXPECT_EQ(line.bus->meters[0].address, 17);
            EXPECT_EQ(model("/mbus/conf/a1/meters/12345678/primaryAddress"), 17);
            EXPECT_EQ(mbus_hex_dump(line.bus->written[2]), "68 06 06 68 53 FD 51 01 7A 11 2D 16");
            EXPECT_EQ(mbus_hex_dump(line.bus->written[3]), "10 7B 11 8C 16");
        }
    }
    // A meter known only by its primary address cannot be selected by serial.
    Line line;
    line.bus->meters = {meter("12345678", 5)};
    mbus_run_job(MbusJob{MbusJob::Kind::SetAddress, "a1", "byAddr5", "", 9}, line.t, mbus_timing(2400, std::nullopt));
    EXPECT_EQ(model("/mbus/status/a1/meters/byAddr5/commandResult/error"),
              "Could not select the meter by its serial number.");
}

TEST(MbusSettings, Records) {
    auto ok = mbus_channel_conf_from_value(json{{"port", "/dev/ttyS1"}, {"baudRate", 2400}});
    ASSERT_TRUE(ok.ok());
    EXPECT_FALSE(ok->enabled);
    EXPECT_TRUE(ok->meters.empty());
    struct Case {
        json value;
        const char* error;
    } cases[] = {
        {{{"port", "x"}}, "missing field `baudRate`"},
        {{{"baudRate", 2400}}, "missing field `port`"},
        {{{"port", "x"}, {"baudRate", 0}}, "invalid value: integer `0`, expected a baud rate greater than 0"},
        {{{"port", "x"}, {"baudRate", 2400}, {"meters", nullptr}}, "invalid type: null, expected a map"},
        {{{"port", "x"}, {"baudRate", 2400}, {"meters", {{"12345678", {{"shownValues", nullptr}}}}}},
         "invalid type: null, expected a sequence"},
        {json::array({true, "n", "x"}), "invalid length 3, expected struct ChannelConf with 8 elements"},
        {"text", "invalid type: string \"text\", expected struct ChannelConf"},
    };
    for (const auto& c : cases) {
        auto r = mbus_channel_conf_from_value(c.value);
        ASSERT_FALSE(r.ok()) << c.value;
        EXPECT_EQ(r.error(), c.error) << c.value;
    }
    auto meters = mbus_channel_conf_from_value(
        json{{"port", "x"}, {"baudRate", 300}, {"enabled", nullptr},
             {"meters", {{"12345678", {{"primaryAddress", 7}, {"unknownKey", 1}, {"enabled", false}}}}}});
    ASSERT_TRUE(meters.ok()) << meters.error();
    EXPECT_EQ(meters->meters.at("12345678").primary_address, 7);
    EXPECT_EQ(meters->meters.at("12345678").enabled, false);
}

TEST(MbusSettings, MeterKeys) {
    EXPECT_TRUE(mbus_is_serial_key("00000001"));
    EXPECT_FALSE(mbus_is_serial_key("1234567"));
    EXPECT_FALSE(mbus_is_serial_key("1234567A"));
    const std::pair<const char*, std::optional<uint8_t>> cases[] = {
        {"byAddr5", 5},   {"byAddr+7", 7},  {"byAddr007", 7}, {"byAddr250", 250}, {"byAddr251", std::nullopt},
        {"byAddr0", std::nullopt}, {"byAddr", std::nullopt}, {"byAddr-1", std::nullopt}, {"byAddr5x", std::nullopt},
        {"ByAddr5", std::nullopt}, {"byAddr00000000000000000000001", 1},
    };
    for (const auto& [key, want] : cases) EXPECT_EQ(mbus_by_addr_key(key), want) << key;
}

TEST(MbusSettings, ConfWouldChangeAndHexPairs) {
    const json entry = {{"medium", "Heat"}, {"version", 1}};
    EXPECT_TRUE(mbus_conf_would_change(std::nullopt, entry));
    EXPECT_FALSE(mbus_conf_would_change(json{{"medium", "Heat"}, {"version", 1}, {"name", "x"}}, entry));
    EXPECT_TRUE(mbus_conf_would_change(json{{"medium", "Heat"}}, entry));
    EXPECT_TRUE(mbus_conf_would_change(json{{"medium", "Heat"}, {"version", 2}}, entry));
    EXPECT_FALSE(mbus_conf_would_change(json{{"a", 1}}, json(5)));
    EXPECT_EQ(mbus_parse_hex_pairs("0aFf10"), hex("0A FF 10"));
}

TEST(MbusJobQueue, KindNamesAndAStoppedChannelRefusesJobs) {
    const std::pair<MbusJob::Kind, const char*> kinds[] = {{MbusJob::Kind::Scan, "Scan"},
                                                           {MbusJob::Kind::ScanPrimary, "ScanPrimary"},
                                                           {MbusJob::Kind::Command, "Command"},
                                                           {MbusJob::Kind::SetAddress, "SetAddress"}};
    for (const auto& [kind, name] : kinds) EXPECT_STREQ(mbus_job_kind_name(MbusJob{kind, "c", "", "", nullptr}), name);
    std::optional<MbusJobSender> sender;
    {
        MbusChannelThread never_started("q", ChannelConf{});
        sender = never_started.sender();
    }
    EXPECT_EQ(sender->post(MbusJob{MbusJob::Kind::ScanPrimary, "q", "", "", nullptr}), PushResult::Closed);
}

}  // namespace
}  // namespace tavik::mbus

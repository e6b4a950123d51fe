// The link end to end: the real link thread on a pseudo-terminal against the
// simulated microcontroller, and on a simulated line where time matters.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "dali/cmd.hpp"
#include "dali/gear_config.hpp"
#include "dali/input_config.hpp"
#include "dali/sim_mcu.hpp"
#include "dali/test_support.hpp"
#include "dali/uart.hpp"
#include "foundation/hex.hpp"
#include "serial/fake_line.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/thread_switches.hpp"

namespace tavik::dali {
namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::SharedFakeEnv;
using testing::SimMcu;
using testing::sim_frame;
using testing::VirtualBus;
using Bytes = std::vector<uint8_t>;

using tavik::test_support::eventually;

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) text.replace(p, from.size(), to);
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The real read and idle timings. The answer window is the real one where a test
// waits it out; elsewhere it is room for a loaded machine to schedule the
// simulated microcontroller.
LinkTiming test_timing(std::chrono::milliseconds answer_window = 5000ms) {
    LinkTiming t;
    t.reopen_delay = 100ms;
    t.answer_window = answer_window;
    return t;
}
constexpr auto kRealAnswerWindow = LinkTiming{}.answer_window;

// A running link thread on a path; stopped and joined at the end.
class RunningLink {
public:
    RunningLink(std::string path, SharedFakeEnv& model, DaliBusCounters& counters, LinkTiming timing = test_timing(),
                OpenMcuLine open = {})
        : link_(LinkConfig{std::move(path), timing, model.env(), &counters, std::move(open)}), thread_([this] {
              pthread_setname_np(pthread_self(), "link-under-test");
              link_.run();
          }) {}
    ~RunningLink() {
        link_.stop();
        thread_.join();
    }
    DaliLink& link() { return link_; }

private:
    DaliLink link_;
    std::thread thread_;
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { Capture::get().clear(); }
    std::vector<std::string> lines() {
        auto l = Capture::get().take_lines();
        seen_.insert(seen_.end(), l.begin(), l.end());
        return seen_;
    }
    VirtualBus vbus;
    SimMcu sim{vbus};
    SharedFakeEnv model;
    DaliBusCounters counters;
    std::vector<std::string> seen_;
};

TEST_F(LinkTest, StatusPowerAndForwardFramesThroughTheLink) {
    vbus.locked([](VirtualBus& v) {
        v.gear[0][5].answers = {{0xA0, 0x7E}};
        v.inputs[1][3].answers = {{0x35, 2}};
    });
    RunningLink running(sim.path(), model, counters);
    auto& link = running.link();

    auto status = link.request(link_frame_status, {});
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->seq, 1);
    EXPECT_EQ(status->cmd, 0x83);
    EXPECT_EQ(status->data.size(), 14u);
    EXPECT_TRUE(has_line(lines(), "[dali-uart] TX seq=1 cmd=0x11 data=[] frame=[AA, 04, 01, 11, C0, 2C]\n"));
    EXPECT_TRUE(has_line(lines(), "[dali] Serial port opened\n"));

    DaliBus bus = DaliBus::over([&link](uint8_t c, Bytes d) { return link.request(c, std::move(d)); }, counters,
                                [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    EXPECT_TRUE(dali_bus_power(bus, 2, false));
    EXPECT_FALSE(vbus.locked([](VirtualBus& v) { return v.power[1]; }));
    EXPECT_EQ(outcome_log_form(dali_query(bus, 1, 5, 0xA0)), "Ok(Response(126))");
    EXPECT_EQ(outcome_log_form(dali_query(bus, 1, 6, 0xA0)), "Ok(Ok)");
    EXPECT_EQ(outcome_log_form(dali_send24(bus, 2, 0x07, 0xFE, 0x35, true)), "Ok(Response(2))");
    EXPECT_TRUE(has_line(lines(), "[dali-uart] TX seq=3 cmd=0x01 data=[01, 0B, A0, 01] frame=" +
                                      hex_list(sim_frame(3, 0x01, {1, 0x0B, 0xA0, 1})) + "\n"));
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].seq, i + 1);
    EXPECT_EQ(counters.channels[0].tx_count, 2u);
    EXPECT_EQ(counters.channels[0].rx_count, 1u);
    EXPECT_EQ(counters.channels[1].rx_count, 1u);
}

TEST_F(LinkTest, GearAndInputConfigurationOverTheLink) {
    vbus.locked([](VirtualBus& v) {
        v.gear[1][12].answers = {{0x99, 6}, {0xA5, 0x47}, {0xA2, 20}, {0xFD, 9}, {0xF0, 0x03}};
        v.inputs[1][4].instance_answers[1] = {{0x84, 3}, {0x90, 0x0F}, {0x2D, 30}};
    });
    RunningLink running(sim.path(), model, counters);
    DaliBus bus = DaliBus::over([&](uint8_t c, Bytes d) { return running.link().request(c, std::move(d)); }, counters,
                                [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    const nlohmann::json gear = dali_read_gear_config(bus, 2, 12);
    ASSERT_EQ(gear.size(), 10u);
    EXPECT_EQ(gear[0]["value"], 20);
    EXPECT_EQ(gear[4]["value"], 4);
    EXPECT_EQ(gear[5]["value"], 7);
    EXPECT_EQ(gear[7]["key"], "dt6FastFadeTime");
    EXPECT_EQ(gear[7]["value"], 9);
    EXPECT_EQ(gear[9]["value"], 3);
    const nlohmann::json occupancy = dali_read_instance_config(bus, 2, 4, 1, 3);
    ASSERT_EQ(occupancy.size(), 7u);
    EXPECT_EQ(occupancy[0]["value"], 3);
    EXPECT_EQ(occupancy[3]["value"], 0x0F);
    EXPECT_EQ(occupancy[5]["value"], 30);
    EXPECT_TRUE(occupancy[6]["value"].is_null());
    EXPECT_EQ(counters.channels[1].rx_count, 8u);  // five gear answers, three instance answers
}

TEST_F(LinkTest, RefusalsCarryTheirCode) {
    std::atomic<uint8_t> code{0};
    vbus.locked([&code](VirtualBus& v) {
        v.script = [&code](uint8_t, const Bytes&) -> std::optional<McuResult> {
            if (code == 0) return McuResult(McuResponse{0, 0xFF, {}});
            return McuResult(Err{DaliTransportError::nak(code)});
        };
    });
    RunningLink running(sim.path(), model, counters);
    const char* texts[] = {"", "NAK: unknown command (0x01)", "NAK: invalid channel (0x02)",
                           "NAK: invalid data length (0x03)", "NAK: CRC error (0x04)", "NAK: bus busy (0x05)",
                           "NAK: flash write failed (0x06)"};
    for (code = 1; code <= 6; ++code) {
        auto r = running.link().request(0x10, {1, 1});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), texts[code]);
    }
    // A refusal without a code is an ordinary answer.
    code = 0;
    auto r = running.link().request(0x10, {1, 1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmd, 0xFF);
}

TEST_F(LinkTest, UnsolicitedFramesBeforeTheAnswerAreHandled) {
    sim.set_script([](const testing::SimRequest&) {
        SimMcu::Action a;
        Bytes both = sim_frame(0, 0x84, {'o', 'k'});
        const Bytes event = sim_frame(0, 0x82, {1, 24, 0x0B, 0x04, 0x02});
        both.insert(both.end(), event.begin(), event.end());
        a.before = {both, sim_frame(0, 0x85, {1, 3})};
        return a;
    });
    RunningLink running(sim.path(), model, counters);
    auto r = running.link().request(link_frame_status, {});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->cmd, 0x83);
    auto l = lines();
    EXPECT_TRUE(has_line(l, "[dali-mcu] ok\n"));
    EXPECT_TRUE(has_line(l, "[dali] Input event ch1 scheme=1 addr=Some(5) type=Some(1) inst=None group=None \u2192 \"shortPress\"\n"));
    EXPECT_EQ(counters.channels[0].event_count, 1u);
    auto writes = model.writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].value["event"], "shortPress");
    EXPECT_EQ(writes[3].path, "/dali/status/bus/ch1/bus");
    EXPECT_EQ(writes[3].value, "overcurrent");
    EXPECT_EQ(Capture::get().take_logs(),
              std::vector<std::string>{"Bus overcurrent | ch1: current exceeded 200 mA, power cut"});
}

TEST_F(LinkTest, FaultyAnswers) {
    struct Case {
        const char* name;
        SimMcu::Fault fault;
        bool answered;
        std::string line;  // printed by the link, with {seq} standing for the request's SEQ
    };
    const Case cases[] = {
        {"bad CRC", SimMcu::Fault::BadCrc, false, "[dali] CRC error in received frame, discarding\n"},
        {"silent", SimMcu::Fault::Silent, false, ""},
        {"wrong SEQ", SimMcu::Fault::WrongSeq, false, "[dali] Unexpected SEQ 0x{next} (waiting for Some({seq})), discarding\n"},
        {"byte by byte", SimMcu::Fault::ByteByByte, true, ""},
    };
    // Unanswered requests wait out the real window; an answer gets a window a
    // loaded machine cannot overrun, on a link of its own.
    std::optional<RunningLink> running;
    bool answered_link = false;
    uint8_t seq = 0;
    for (const auto& c : cases) {
        if (!running || answered_link != c.answered) {
            running.reset();
            running.emplace(sim.path(), model, counters, test_timing(c.answered ? 5000ms : kRealAnswerWindow));
            answered_link = c.answered;
            seq = 0;
        }
        sim.set_script([&c](const testing::SimRequest&) { return SimMcu::Action{c.fault, 0ms, {}, {}}; });
        ++seq;
        const auto started = std::chrono::steady_clock::now();
        auto r = running->link().request(link_frame_status, {});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.ok(), c.answered) << c.name;
        if (!c.answered) {
            EXPECT_EQ(r.error().to_string(), "timeout") << c.name;
            EXPECT_GE(took, kRealAnswerWindow) << c.name;
        }
        if (!std::string(c.line).empty()) {
            std::string line = c.line;
            replace_all(line, "{next}", hex_byte(static_cast<uint8_t>(seq + 1)));
            replace_all(line, "{seq}", std::to_string(seq));
            EXPECT_TRUE(has_line(lines(), line)) << c.name << ": " << line;
        }
    }
}

TEST_F(LinkTest, LateAnswerTimesOutAndIsDiscardedAfterwards) {
    sim.set_script([](const testing::SimRequest& r) {
        return SimMcu::Action{SimMcu::Fault::None, r.seq == 1 ? 1250ms : 0ms, {}, {}};
    });
    // Late by far more than any scheduling delay; the next answer has the window.
    RunningLink running(sim.path(), model, counters, test_timing(1000ms));
    auto r = running.link().request(link_frame_status, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "timeout");
    EXPECT_TRUE(eventually([&] { return has_line(lines(), "[dali] Unexpected SEQ 0x01 (waiting for None), discarding\n"); }));
    EXPECT_TRUE(running.link().request(link_frame_status, {}));
}

TEST_F(LinkTest, AnswerWindowIsKeptOnTheLinesClock) {
    // The MCU answers each request after `delay` on the line's clock, or never.
    serial::FakeSerialLine* line = nullptr;
    std::optional<std::chrono::milliseconds> delay;
    serial::LineInstant sent_at{};
    OpenMcuLine open = [&](const std::string&) -> Result<std::unique_ptr<serial::SerialLine>, serial::SerialError> {
        auto fake = std::make_unique<serial::FakeSerialLine>();
        fake->on_write = [&, f = fake.get()](std::span<const uint8_t> frame) {
            sent_at = f->clock;
            if (delay) f->arrive(sim_frame(frame[2], link_frame_status_answer, Bytes(10, 0)), *delay);
        };
        line = fake.get();
        return std::unique_ptr<serial::SerialLine>(std::move(fake));
    };
    RunningLink running("fake", model, counters, test_timing(kRealAnswerWindow), std::move(open));
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> delay;
        bool answered;
        std::chrono::milliseconds took;  // on the line's clock
    };
    const Case cases[] = {
        {"just inside", 199ms, true, 199ms},
        {"silent", std::nullopt, false, kRealAnswerWindow},
        {"just late", 201ms, false, kRealAnswerWindow},
        // Behind the late answer, which is not taken for this one.
        {"after a late one", 0ms, true, 1ms},
    };
    for (const Case& c : cases) {
        delay = c.delay;
        auto r = running.link().request(link_frame_status, {});
        EXPECT_EQ(r.ok(), c.answered) << c.name;
        EXPECT_EQ(line->now() - sent_at, c.took) << c.name;
    }
    EXPECT_TRUE(has_line(lines(), "[dali] Unexpected SEQ 0x03 (waiting for Some(4)), discarding\n"));
}

TEST_F(LinkTest, BootReportReenablesPowerWhereTheSettingIsOn) {
    model.put("/dali/conf/ch1/power", true);
    model.put("/dali/conf/ch2/power", false);
    vbus.locked([](VirtualBus& v) { v.power = {false, false}; });
    RunningLink running(sim.path(), model, counters);
    ASSERT_TRUE(eventually([&] { return has_line(lines(), "[dali] Serial port opened\n"); }));
    sim.inject(sim_frame(0, 0x86, {3, 1, 3}));
    ASSERT_TRUE(eventually([&] { return !sim.requests().empty(); }));
    auto requests = sim.requests();
    EXPECT_EQ(requests[0].cmd, 0x10);
    EXPECT_EQ(requests[0].data, (Bytes{1, 1}));
    EXPECT_TRUE(eventually([&] { return vbus.locked([](VirtualBus& v) { return v.power[0]; }); }));
    EXPECT_TRUE(has_line(lines(), "[dali] MCU booted: firmware v3.1, reason: watchdog\n"));
    // The queue is first in, first out: a request made now follows whatever the boot report queued.
    ASSERT_TRUE(running.link().request(link_frame_status, {}));
    requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].cmd, link_frame_status);
    EXPECT_FALSE(vbus.locked([](VirtualBus& v) { return v.power[1]; }));
}

std::optional<long> link_thread_switches() { return tavik::test_support::thread_switches("link-under-test"); }

TEST_F(LinkTest, IdleLinkSleepsUntilARequestOrAFrameComes) {
    RunningLink running(sim.path(), model, counters);
    ASSERT_TRUE(eventually([&] { return has_line(lines(), "[dali] Serial port opened\n"); }));
    const auto before = link_thread_switches();
    ASSERT_TRUE(before.has_value());
    std::this_thread::sleep_for(300ms);
    // A link that looked at its queue every few milliseconds switches some 20
    // times here.
    EXPECT_LE(*link_thread_switches() - *before, 2);
    // A request and a frame of the MCU's own each wake it at once.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(running.link().request(link_frame_status, {}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    sim.inject(sim_frame(0, 0x84, {'h', 'i'}));
    EXPECT_TRUE(eventually([&] { return has_line(lines(), "[dali-mcu] hi\n"); }));
}

TEST_F(LinkTest, ConcurrentRequestersEachGetTheirOwnAnswer) {
    vbus.locked([](VirtualBus& v) {
        for (uint8_t a = 0; a < 8; ++a) v.gear[0][a].answers = {{0xA0, static_cast<uint8_t>(a * 3 + 1)}};
    });
    RunningLink running(sim.path(), model, counters);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (uint8_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            DaliBus bus = DaliBus::over([&](uint8_t c, Bytes d) { return running.link().request(c, std::move(d)); },
                                        counters, [](std::chrono::milliseconds) {});
            for (int i = 0; i < 10; ++i) {
                const auto a = static_cast<uint8_t>((t * 2 + i) % 8);
                auto r = dali_query(bus, 1, a, 0xA0);
                if (!r || r->response != a * 3 + 1) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(sim.requests().size(), 40u);
}

TEST_F(LinkTest, LostPortIsReopenedOnTheSamePath) {
    const test_support::TempDir dir("dali-link");
    const std::filesystem::path path = dir.file("ttyS7");
    std::filesystem::create_symlink(sim.path(), path);
    {
        RunningLink running(path.string(), model, counters);
        ASSERT_TRUE(running.link().request(link_frame_status, {}));
        sim.hang_up();
        ASSERT_TRUE(eventually([] {
            for (const auto& l : Capture::get().take_logs())
                if (l.rfind("UART connection lost | ", 0) == 0) return true;
            return false;
        }));
        VirtualBus second_bus;
        SimMcu second(second_bus);
        std::filesystem::remove(path);
        std::filesystem::create_symlink(second.path(), path);
        auto r = running.link().request(link_frame_status, {});
        ASSERT_TRUE(r) << r.error().to_string();
        // The sequence counter lives on across reopening.
        EXPECT_EQ(r->seq, 2);
        EXPECT_EQ(second.requests().size(), 1u);
    }
}

TEST_F(LinkTest, MissingPortIsLoggedAndRetried) {
    RunningLink running("/nonexistent/ttyS7", model, counters);
    std::vector<std::string> logs;
    ASSERT_TRUE(eventually([&] {
        auto l = Capture::get().take_logs();
        logs.insert(logs.end(), l.begin(), l.end());
        return logs.size() >= 2;
    }));
    EXPECT_EQ(logs[0], "Failed to open serial port | /nonexistent/ttyS7: No such file or directory (os error 2)");
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_TRUE(has_line(lines(), "[dali] Opening serial port: /nonexistent/ttyS7\n"));
}

TEST_F(LinkTest, RequestQueuedWhileThePortIsMissingIsSentOnceItOpens) {
    const test_support::TempDir dir("dali-link");
    const std::filesystem::path path = dir.file("ttyS7");
    RunningLink running(path.string(), model, counters);
    auto [reply, outcome] = McuReply::make();
    ASSERT_TRUE(running.link().queue_push(McuRequest{link_frame_status, {}, std::move(reply)}));
    std::size_t failures = 0;
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : Capture::get().take_logs())
            if (l.rfind("Failed to open serial port | ", 0) == 0) ++failures;
        return failures >= 3;
    }));
    // Asleep between attempts, the request waiting: a link that kept looking at
    // its queue while the port was closed shows thousands of passes here.
    EXPECT_LE(running.link().passes(), 10u);
    EXPECT_FALSE(outcome.wait_for(0ms));

    std::filesystem::create_symlink(sim.path(), path);
    ASSERT_TRUE(outcome.wait_for(3s));
    auto r = outcome.receive();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_EQ((*r)->seq, 1);
    EXPECT_EQ(sim.requests().size(), 1u);
}

TEST_F(LinkTest, QueuedRequestsHaveAReadBetweenThem) {
    // The first answer comes with a frame of the MCU's own behind it; a second
    // request is already queued. The frame is handled before the second request
    // goes out, not while it waits for its answer.
    sim.set_script([](const testing::SimRequest& req) {
        SimMcu::Action a;
        if (req.seq == 1) {
            a.delay = 50ms;  // room for the second request to be queued meanwhile
            a.after = sim_frame(0, 0x84, {'b', 'e', 't', 'w', 'e', 'e', 'n'});
        }
        return a;
    });
    RunningLink running(sim.path(), model, counters);
    auto [reply1, outcome1] = McuReply::make();
    auto [reply2, outcome2] = McuReply::make();
    ASSERT_TRUE(running.link().queue_push(McuRequest{link_frame_status, {}, std::move(reply1)}));
    ASSERT_TRUE(eventually([&] { return sim.requests().size() == 1; }));
    ASSERT_TRUE(running.link().queue_push(McuRequest{link_frame_status, {}, std::move(reply2)}));
    ASSERT_TRUE(outcome1.wait_for(3s));
    ASSERT_TRUE(outcome2.wait_for(3s));
    ASSERT_TRUE(eventually([&] { return has_line(lines(), "[dali-mcu] between\n"); }));
    const auto l = lines();
    const auto frame_line = std::find(l.begin(), l.end(), "[dali-mcu] between\n");
    const auto second_tx = std::find_if(l.begin(), l.end(), [](const std::string& x) {
        return x.rfind("[dali-uart] TX seq=2 ", 0) == 0;
    });
    ASSERT_NE(second_tx, l.end());
    EXPECT_LT(frame_line, second_tx);
}

TEST_F(LinkTest, QueuedRequestsWaitThroughAPortLoss) {
    // A request is in flight when the port goes; two more are queued behind it.
    // The one in flight fails; the queued ones wait for the port to come back
    // and are then sent, each once.
    const test_support::TempDir dir("dali-link");
    const std::filesystem::path path = dir.file("ttyS7");
    std::filesystem::create_symlink(sim.path(), path);
    sim.set_script([](const testing::SimRequest&) { return SimMcu::Action{SimMcu::Fault::Silent, {}, {}, {}}; });
    RunningLink running(path.string(), model, counters);
    auto [reply0, outcome0] = McuReply::make();
    ASSERT_TRUE(running.link().queue_push(McuRequest{link_frame_status, {}, std::move(reply0)}));
    ASSERT_TRUE(eventually([&] { return sim.requests().size() == 1; }));
    std::vector<McuReply::Receiver> queued;
    for (int i = 0; i < 2; ++i) {
        auto [reply, outcome] = McuReply::make();
        ASSERT_TRUE(running.link().queue_push(McuRequest{link_frame_status, {}, std::move(reply)}));
        queued.push_back(std::move(outcome));
    }
    sim.hang_up();
    ASSERT_TRUE(outcome0.wait_for(3s));
    auto first = outcome0.receive();
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    ASSERT_TRUE(eventually([] {
        for (const auto& l : Capture::get().take_logs())
            if (l.rfind("UART connection lost | ", 0) == 0) return true;
        return false;
    }));
    for (auto& outcome : queued) EXPECT_FALSE(outcome.wait_for(0ms));

    VirtualBus second_bus;
    SimMcu second(second_bus);
    std::filesystem::remove(path);
    std::filesystem::create_symlink(second.path(), path);
    for (auto& outcome : queued) {
        ASSERT_TRUE(outcome.wait_for(3s));
        auto r = outcome.receive();
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r) << r->error().to_string();
    }
    EXPECT_EQ(second.requests().size(), 2u);
}

// Runs last in this binary: the process-wide link stays up until the process ends.
TEST(ProcessWideLink, StartsOnceOnTheFixedPathUnderTheRoot) {
    const auto root = std::filesystem::temp_directory_path() / ("dali-root-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "dev");
    auto* vbus = new VirtualBus;   // both live as long as the link thread
    auto* sim = new SimMcu(*vbus);
    std::filesystem::create_symlink(sim->path(), root / "dev" / "ttyS7");
    ::setenv("TAVIK_ROOT", root.c_str(), 1);
    ASSERT_TRUE(dali_link_start());
    EXPECT_EQ(dali_link_start().error(), "DALI UART already initialized");
    auto r = dali_mcu_request(link_frame_status, {});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->cmd, 0x83);
    DaliBus bus = DaliBus::system();
    EXPECT_TRUE(dali_bus_power(bus, 1, true));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tavik::dali

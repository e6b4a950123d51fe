// The channel thread's life: it claims its port, polls its meters into the
// model, serves jobs between reads, and releases the port when it is
// stopped; a port it cannot have is reported and every job answered; a port
// that goes away is closed, reported and opened again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loggers/logger.hpp"
#include "mbus/channels.hpp"
#include "mbus/command.hpp"
#include "mbus/runtime.hpp"
#include "mbus/sim_bus.hpp"
#include "serial/serial_port_registry.hpp"
#include "statra/store.hpp"
#include "test_support/eventually.hpp"
#include "test_support/quiet_model.hpp"

namespace tavik::mbus {
namespace {

using nlohmann::json;
using test::hex;
using test::SimMeter;
using namespace std::chrono_literals;

// Log records as "message - detail", in their order: a channel's own, or the
// global logger's.
struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;
    std::size_t count(const std::string& line) {
        std::lock_guard lock(mu);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return lines.size();
    }
};
LogLines& global_log() {
    static LogLines* log = new LogLines;
    return *log;
}

const auto* const env = ::testing::AddGlobalTestEnvironment(new test_support::QuietModel([] {
    install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{[](LogRecord r) {
        std::lock_guard lock(global_log().mu);
        global_log().lines.push_back(r.message + " - " + r.detail.value_or(""));
    }}));
}));

json model(const std::string& path) {
    auto v = statra::store_get(path);
    return v ? *v : json();
}

using test_support::eventually;

ChannelConf settings(const std::string& port) {
    ChannelConf c;
    c.port = port;
    c.baud_rate = 2400;
    c.poll_interval = 3600;
    return c;
}

TEST(MbusRuntime, PollsServesJobsAndReleasesThePort) {
    const std::string port = "/dev/sim-mbus-1";
    const json conf = {{"port", port}, {"baudRate", 2400}, {"pollInterval", 3600},
                       {"meters", {{"12345678", json::object()}, {"byAddr5", json::object()}}}};
    ASSERT_TRUE(statra::store_set("/mbus/conf/rt1", conf, false, statra::ChangeOrigin::rest()).ok());
    MbusRuntimeOptions options;
    options.open = [](const std::string&, uint32_t) -> Result<std::unique_ptr<serial::SerialLine>, std::string> {
        auto [line, bus] = test::SimBus::line();
        SimMeter a;
        a.id = "12345678";
        SimMeter b;
        b.id = "87654321";
        b.address = 5;
        bus->meters = {a, b};
        return std::unique_ptr<serial::SerialLine>(std::move(line));
    };
    auto settings_ = *mbus_channel_conf_from_value(conf);
    MbusChannelThread thread("rt1", settings_, options);
    ASSERT_TRUE(thread.start().ok());

    EXPECT_TRUE(eventually([] { return model("/mbus/status/rt1/meters/12345678/online") == true; }));
    // The meter known by its address is rekeyed to its identification number.
    EXPECT_TRUE(eventually([] { return model("/mbus/conf/rt1/meters/87654321/primaryAddress") == 5; }));
    EXPECT_TRUE(eventually([] { return model("/mbus/conf/rt1/meters/byAddr5").is_null(); }));
    EXPECT_TRUE(eventually([] { return model("/mbus/status/rt1/bus/txCount") == 2; }));
    EXPECT_TRUE(serial::serial_port_registry_contains(port));

    // A job between cycles is served at once.
    ASSERT_EQ(thread.sender().post(MbusJob{MbusJob::Kind::Command, "rt1", "12345678", "00", nullptr}),
              PushResult::Queued);
    EXPECT_TRUE(eventually(
        [] { return model("/mbus/status/rt1/meters/12345678/commandResult") == json{{"state", "done"}, {"response", "E5"}}; }));

    thread.stop();
    EXPECT_FALSE(serial::serial_port_registry_contains(port));
}

TEST(MbusRuntime, PortInUseIsReportedAndJobsAnswered) {
    const std::string port = "/dev/sim-mbus-2";
    auto held = serial::claim_serial_port(port);
    ASSERT_TRUE(held);
    MbusRuntimeOptions options;
    options.port_retry = 10ms;
    auto thread = std::make_unique<MbusChannelThread>("rt2", settings(port), options);
    ASSERT_TRUE(thread->start().ok());
    EXPECT_TRUE(eventually([&] { return model("/mbus/status/rt2/bus/lastError") == "Serial port " + port + " is in use"; }));
    ASSERT_EQ(thread->sender().post(MbusJob{MbusJob::Kind::SetAddress, "rt2", "12345678", "", 5}),
              PushResult::Queued);
    EXPECT_TRUE(eventually([] {
        return model("/mbus/status/rt2/meters/12345678/commandResult") ==
               json{{"state", "error"}, {"error", "Serial port is not available"}};
    }));
    thread.reset();
    serial::release_serial_port(std::move(*held));

    // An empty port name is no port at all.
    MbusChannelThread blank("rt3", settings(" \t"), options);
    ASSERT_TRUE(blank.start().ok());
    EXPECT_TRUE(eventually([] { return model("/mbus/status/rt3/bus/lastError") == "No serial port configured"; }));
}

// What a channel's port does, as a pseudo-terminal that hangs up and comes
// back at the same path: `gone` makes the open line fail from its next write
// on, `present` decides whether an open succeeds. Every attempt to open it is
// counted, with the instant of the clock `at` (when given).
struct LosablePort {
    std::atomic<bool> gone{false};
    std::atomic<bool> present{true};
    std::atomic<int> attempts{0};
    std::function<Instant()> at;
    std::vector<Instant> attempted;

    static std::shared_ptr<LosablePort> make() { return std::make_shared<LosablePort>(); }
};

MbusRuntimeOptions losable_port_options(const std::shared_ptr<LosablePort>& p, const std::shared_ptr<LogLines>& logged) {
    MbusRuntimeOptions options;
    options.open = [p](const std::string&, uint32_t) -> Result<std::unique_ptr<serial::SerialLine>, std::string> {
        ++p->attempts;
        if (p->at) p->attempted.push_back(p->at());
        if (!p->present) return Err{std::string("No such file or directory (os error 2)")};
        auto [line, bus] = test::SimBus::line();
        SimMeter a;
        a.id = "12345678";
        bus->meters = {a};
        serial::FakeSerialLine& fake = *line;
        fake.on_write = [p, &fake, answer = std::move(fake.on_write)](std::span<const uint8_t> bytes) {
            if (!p->gone) return answer(bytes);
            const serial::SerialError hung_up{serial::SerialErrorKind::EndOfInput, 0, "the port went away"};
            fake.fail_reads = hung_up;
            fake.fail_writes = hung_up;
        };
        return std::unique_ptr<serial::SerialLine>(std::move(line));
    };
    options.env = mbus_device_env();
    options.env.log = [logged](std::string message, std::optional<std::string> detail) {
        std::lock_guard lock(logged->mu);
        logged->lines.push_back(message + " - " + detail.value_or(""));
    };
    return options;
}

json channel_conf(const std::string& port, unsigned poll_interval) {
    return {{"port", port}, {"baudRate", 2400}, {"pollInterval", poll_interval}, {"meters", {{"12345678", json::object()}}}};
}

// A channel whose port hangs up and comes back at the same path: the loss is
// reported, the thread sleeps between attempts to open the port (`watch` of
// them are counted), and once the port is back the meter is read again.
void port_goes_away_and_comes_back(const std::string& ch, unsigned poll_interval, std::chrono::milliseconds retry,
                                   int watch) {
    const std::string port = "/dev/sim-mbus-" + ch;
    const std::string status = "/mbus/status/" + ch + "/bus/";
    const json conf = channel_conf(port, poll_interval);
    ASSERT_TRUE(statra::store_set("/mbus/conf/" + ch, conf, false, statra::ChangeOrigin::rest()).ok());
    auto p = LosablePort::make();
    auto logged = std::make_shared<LogLines>();
    MbusRuntimeOptions options = losable_port_options(p, logged);
    options.port_retry = retry;
    options.port_retry_floor = std::min(retry, mbus_port_retry_floor);
    MbusChannelThread thread(ch, *mbus_channel_conf_from_value(conf), options);
    ASSERT_TRUE(thread.start().ok());
    ASSERT_TRUE(eventually([&] { return model(status + "rxCount") == 1; }));

    // The port hangs up and stays away; the next exchange finds it gone.
    p->present = false;
    p->gone = true;
    ASSERT_EQ(thread.sender().post(MbusJob{MbusJob::Kind::Command, ch, "12345678", "00", nullptr}),
              PushResult::Queued);
    EXPECT_TRUE(eventually(
        [&] { return logged->count("Serial port " + port + " was lost - channel=" + ch + " the port went away") == 1; }));
    EXPECT_TRUE(eventually([&] { return model(status + "lastError") == "Could not open serial port " + port; }));
    // The thread sleeps between attempts to open the port: about one wake each.
    const int attempts = p->attempts;
    const auto wakes = thread.wakes();
    ASSERT_TRUE(eventually([&] { return p->attempts >= attempts + watch; }));
    EXPECT_LE(thread.wakes() - wakes, static_cast<uint64_t>(p->attempts - attempts) + 2);
    // A lost port is no line fault of the meter's.
    EXPECT_EQ(model(status + "checksumErrors"), 0);

    // The port comes back: opened again, the meter read at once, the error cleared.
    p->gone = false;
    p->present = true;
    EXPECT_TRUE(eventually([&] { return model(status + "rxCount") == 2; }));
    EXPECT_EQ(model(status + "lastError"), json());
    EXPECT_EQ(model("/mbus/status/" + ch + "/meters/12345678/online"), true);
}

TEST(MbusRuntime, APortThatGoesAwayIsReopenedWithoutSpinning) { port_goes_away_and_comes_back("rt4", 3600, 20ms, 5); }

// Polls resume within one poll interval of the port's return, even where the
// pause between attempts to open a port is longer.
TEST(MbusRuntime, ALostPortIsTriedAgainWithinOnePollInterval) { port_goes_away_and_comes_back("rt5", 1, 1h, 2); }

// A channel driven pass by pass on an injected clock, with no thread of its
// own: the clock moves in steps of 10 ms and the channel makes one pass at
// each, as a thread that woke that often would.
struct SteppedChannel {
    std::shared_ptr<LosablePort> port = LosablePort::make();
    std::shared_ptr<LogLines> logged = std::make_shared<LogLines>();
    std::shared_ptr<Instant> clock = std::make_shared<Instant>(Instant{} + 10h);
    std::unique_ptr<MbusChannelThread> thread;
    std::string ch;

    SteppedChannel(const std::string& channel, unsigned poll_interval) : ch(channel) {
        const json conf = channel_conf("/dev/sim-mbus-" + ch, poll_interval);
        EXPECT_TRUE(statra::store_set("/mbus/conf/" + ch, conf, false, statra::ChangeOrigin::rest()).ok());
        MbusRuntimeOptions options = losable_port_options(port, logged);
        options.now = [c = clock] { return *c; };
        port->at = options.now;
        thread = std::make_unique<MbusChannelThread>(ch, *mbus_channel_conf_from_value(conf), options);
    }
    json bus(const std::string& leaf) const { return model("/mbus/status/" + ch + "/bus/" + leaf); }
    void pass() {
        *clock += 10ms;
        thread->step();
    }
    // Opens the port, reads the meter, then loses the port on a command's write.
    void open_and_lose() {
        thread->step();  // opened
        thread->step();  // the first poll cycle
        ASSERT_EQ(bus("rxCount"), 1);
        port->present = false;
        port->gone = true;
        ASSERT_EQ(thread->sender().post(MbusJob{MbusJob::Kind::Command, ch, "12345678", "00", nullptr}),
                  PushResult::Queued);
        thread->step();  // the command finds the port gone
        thread->step();  // the port is closed and the loss reported
        ASSERT_EQ(logged->size(), 1u);
        port->attempted.clear();
    }
};

// With a poll interval of 0 a lost port is tried once a second, not at every
// pass; the loss and the failed open are logged once each, however many
// attempts and jobs follow, and the return once; polls resume within the
// floor of the port's return.
TEST(MbusRuntime, ALostPortWithoutPollIntervalIsTriedOnceASecondAndLoggedOnce) {
    SteppedChannel c("rt6", 0);
    const std::string port = "/dev/sim-mbus-rt6";
    ASSERT_NO_FATAL_FAILURE(c.open_and_lose());
    const Instant lost = *c.clock;
    int refused = 0;
    for (int pass = 1; pass <= 500; ++pass) {  // 5 s
        // A job every 100 ms is answered at once and brings no attempt closer.
        if (pass % 10 == 0 && c.thread->sender().post(MbusJob{MbusJob::Kind::Command, c.ch, "12345678", "01", nullptr}) ==
                                  PushResult::Queued)
            ++refused;
        c.pass();
    }
    EXPECT_EQ(refused, 50);
    EXPECT_EQ(model("/mbus/status/rt6/meters/12345678/commandResult"),
              (json{{"state", "error"}, {"error", "Serial port is not available"}}));
    ASSERT_EQ(c.port->attempted.size(), 5u);
    for (std::size_t i = 0; i < c.port->attempted.size(); ++i)
        EXPECT_EQ(c.port->attempted[i] - lost, (i + 1) * mbus_port_retry_floor) << i;
    EXPECT_EQ(c.logged->size(), 2u);
    EXPECT_EQ(c.logged->count("Serial port " + port + " was lost - channel=rt6 the port went away"), 1u);
    EXPECT_EQ(c.logged->count("Could not open serial port " + port + " - channel=rt6 No such file or directory (os error 2)"),
              1u);
    EXPECT_EQ(c.bus("lastError"), "Could not open serial port " + port);

    // The port comes back: the meter is read again within the floor.
    const json rx = c.bus("rxCount");
    c.port->present = true;
    c.port->gone = false;
    const Instant back = *c.clock;
    // One pass opens the port, the next polls.
    const auto bound = mbus_port_retry_floor + 10ms;
    while (c.bus("rxCount") == rx && *c.clock - back <= bound) c.pass();
    EXPECT_EQ(c.bus("rxCount"), rx.get<int>() + 1);
    EXPECT_LE(*c.clock - back, bound);
    EXPECT_EQ(c.bus("lastError"), json());
    EXPECT_EQ(c.logged->count("Serial port " + port + " is open again - channel=rt6"), 1u);
    EXPECT_EQ(c.logged->size(), 3u);
}

// The pauses between attempts to open a lost port double from the floor up
// to the poll interval, and never beyond 30 s: polls resume within one poll
// interval of the port's return (at least the floor, at most 30 s).
TEST(MbusRuntime, ALostPortIsTriedAfterPausesGrowingToThePollInterval) {
    struct Case {
        unsigned poll_interval;
        std::vector<int> pauses_s;  // from the loss to the first attempt, then between attempts
    };
    const Case cases[] = {
        {0, {1, 1, 1, 1, 1, 1, 1}},
        {1, {1, 1, 1, 1, 1, 1, 1}},
        {10, {1, 2, 4, 8, 10, 10, 10}},
        {3600, {1, 2, 4, 8, 16, 30, 30}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.poll_interval);
        SteppedChannel c("rt7-" + std::to_string(k.poll_interval), k.poll_interval);
        ASSERT_NO_FATAL_FAILURE(c.open_and_lose());
        const Instant lost = *c.clock;
        while (c.port->attempted.size() < k.pauses_s.size() && *c.clock - lost < 200s) c.pass();
        ASSERT_EQ(c.port->attempted.size(), k.pauses_s.size());
        Instant previous = lost;
        for (std::size_t i = 0; i < k.pauses_s.size(); ++i) {
            EXPECT_EQ(c.port->attempted[i] - previous, std::chrono::seconds(k.pauses_s[i])) << i;
            previous = c.port->attempted[i];
        }
        EXPECT_EQ(c.logged->size(), 2u);
    }
}

// A channel's queue holds mbus_job_queue_depth jobs: one more is dropped,
// counted and logged once for the overflow, however many follow; once the
// thread has taken the queued jobs a new one gets in again.
TEST(MbusRuntime, AFullJobQueueDropsCountsAndLogsOnce) {
    SteppedChannel c("rt8", 3600);
    mbus_register_sender(c.ch, c.thread->sender());
    const MbusJob job{MbusJob::Kind::Command, c.ch, "12345678", "00", nullptr};
    const uint64_t dropped = mbus_jobs_dropped();
    const std::string record = "M-Bus job dropped - channel=rt8 cmd=Command: job queue full";
    const std::size_t logged = global_log().count(record);
    for (std::size_t i = 0; i < mbus_job_queue_depth + 5; ++i) mbus_send_job(job);
    EXPECT_EQ(mbus_jobs_dropped() - dropped, 5u);
    EXPECT_EQ(global_log().count(record), logged + 1);

    c.thread->step();  // takes every queued job
    mbus_send_job(job);
    EXPECT_EQ(mbus_jobs_dropped() - dropped, 5u);
    // A later overflow is logged again.
    for (std::size_t i = 0; i < mbus_job_queue_depth; ++i) mbus_send_job(job);
    EXPECT_EQ(mbus_jobs_dropped() - dropped, 6u);
    EXPECT_EQ(global_log().count(record), logged + 2);
    mbus_remove_sender(c.ch);
}

// A job the full queue turns away ends as every job does: its request path
// reset and its result written (so the writer learns why, and writing the
// same request again is a change that is tried again), and the channel's bus
// record counts it. Here a primary scan heads the queue of a channel that
// takes nothing meanwhile, while a writer floods meter A through the model;
// meter B's request finds no room.
TEST(MbusRuntime, AJobTheFullQueueDropsResetsItsRequestWithAnError) {
    SteppedChannel c("rt9", 3600);
    mbus_register_sender(c.ch, c.thread->sender());
    const std::string a = "12345678", b = "87654321";
    mbus_watch_meter_commands(c.ch, a);
    mbus_watch_meter_commands(c.ch, b);
    const std::string record = "M-Bus job dropped - channel=rt9 cmd=Command: job queue full";
    const std::size_t logged = global_log().count(record);
    auto write = [&](const std::string& meter, const std::string& command) {
        ASSERT_TRUE(statra::store_set("/mbus/status/rt9/meters/" + meter + "/command", command, false,
                                      statra::ChangeOrigin::rest())
                        .ok());
    };
    mbus_send_job(MbusJob{MbusJob::Kind::ScanPrimary, c.ch, "", "", nullptr});
    for (int i = 0; i < 260; ++i) write(a, fmt::format("01{:04X}", i));
    // One scan and 255 commands fit; A's last five were turned away.
    EXPECT_EQ(c.bus("jobsDropped"), 5);
    EXPECT_EQ(model("/mbus/status/rt9/meters/" + a + "/command"), json());

    const json full = {{"state", "error"}, {"error", kJobQueueFullText}};
    const std::string b_path = "/mbus/status/rt9/meters/" + b;
    write(b, "0102");
    EXPECT_EQ(model(b_path + "/command"), json());
    EXPECT_EQ(model(b_path + "/commandResult"), full);
    EXPECT_EQ(c.bus("jobsDropped"), 6);
    // The same request again is a change, and is tried (and turned away) again.
    write(b, "0102");
    EXPECT_EQ(model(b_path + "/command"), json());
    EXPECT_EQ(c.bus("jobsDropped"), 7);
    // One record for the whole overflow.
    EXPECT_EQ(global_log().count(record), logged + 1);

    // A job that runs keeps its "sending" record; a dropped address change
    // only adds its text.
    ASSERT_TRUE(statra::store_set(b_path + "/commandResult", json{{"state", "sending"}, {"error", nullptr}}, false,
                                  statra::ChangeOrigin::metering())
                    .ok());
    ASSERT_TRUE(statra::store_set(b_path + "/setAddress", 7, false, statra::ChangeOrigin::rest()).ok());
    EXPECT_EQ(model(b_path + "/setAddress"), json());
    EXPECT_EQ(model(b_path + "/commandResult"), (json{{"state", "sending"}, {"error", kJobQueueFullText}}));
    EXPECT_EQ(c.bus("jobsDropped"), 8);
    mbus_remove_sender(c.ch);
}

// A request the full queue turns away while a command of its meter runs is
// told twice: its text joins the running command's "sending" record at once,
// and its whole error result follows the running command's own result, which
// would otherwise hide it. The drop is counted in the bus record.
TEST(MbusRuntime, ARequestDroppedBesideARunningCommandIsAnsweredAfterIt) {
    const std::string ch = "rt10", meter = "12345678";
    const std::string result_path = "/mbus/status/rt10/meters/12345678/commandResult";
    const json conf = channel_conf("/dev/sim-mbus-rt10", 3600);
    ASSERT_TRUE(statra::store_set("/mbus/conf/" + ch, conf, false, statra::ChangeOrigin::rest()).ok());
    // Every change of the result's state and error, in order, as "state=..." or "error=...".
    struct Changes {
        std::mutex mu;
        std::vector<std::string> list;
        std::vector<std::string> copy() {
            std::lock_guard lock(mu);
            return list;
        }
    };
    auto changes = std::make_shared<Changes>();
    for (const std::string leaf : {"state", "error"}) {
        statra::store_subscribe(result_path + "/" + leaf,
                                [changes, leaf](const std::string&, const json&, const json& value,
                                                const statra::ChangeOrigin&, const statra::Context&) {
                                    std::lock_guard lock(changes->mu);
                                    changes->list.push_back(leaf + "=" + (value.is_string() ? value.get<std::string>()
                                                                                             : value.dump()));
                                });
    }
    // On the command's first write the meter's requests fill the queue, and
    // one more is turned away.
    auto seen_while_running = std::make_shared<json>();
    auto flooded = std::make_shared<std::atomic<bool>>(false);
    MbusRuntimeOptions options;
    options.env = mbus_device_env();
    options.env.print = [](std::string_view) {};  // a line per command
    options.open = [=](const std::string&, uint32_t) -> Result<std::unique_ptr<serial::SerialLine>, std::string> {
        auto [line, bus] = test::SimBus::line();
        SimMeter a;
        a.id = meter;
        bus->meters = {a};
        line->on_write = [=, answer = std::move(line->on_write)](std::span<const uint8_t> bytes) {
            if (mbus_command_in_progress(mbus_device_env(), ch, meter) && !flooded->exchange(true)) {
                for (std::size_t i = 0; i <= mbus_job_queue_depth; ++i)
                    mbus_send_job(MbusJob{MbusJob::Kind::Command, ch, meter, "01", nullptr});
                *seen_while_running = model(result_path);
            }
            answer(bytes);
        };
        return std::unique_ptr<serial::SerialLine>(std::move(line));
    };
    MbusChannelThread thread(ch, *mbus_channel_conf_from_value(conf), options);
    mbus_register_sender(ch, thread.sender());
    ASSERT_TRUE(thread.start().ok());
    ASSERT_TRUE(eventually([&] { return model("/mbus/status/rt10/meters/12345678/online") == true; }));
    ASSERT_EQ(thread.sender().post(MbusJob{MbusJob::Kind::Command, ch, meter, "00", nullptr}), PushResult::Queued);

    // The running command's "done", then the dropped request's error, before
    // the next command starts.
    const std::string full = std::string("error=") + kJobQueueFullText;
    const auto told_after_done = [&] {
        const auto list = changes->copy();
        const auto done = std::find(list.begin(), list.end(), "state=done");
        const auto next = std::find(done, list.end(), "state=sending");
        return std::find(done, next, "state=error") != next && std::find(done, next, full) != next;
    };
    EXPECT_TRUE(eventually([&] {
        const auto list = changes->copy();
        const auto done = std::find(list.begin(), list.end(), "state=done");
        return done != list.end() && std::find(done, list.end(), "state=sending") != list.end();
    })) << ::testing::PrintToString(changes->copy());
    thread.stop();
    mbus_remove_sender(ch);
    EXPECT_TRUE(told_after_done()) << ::testing::PrintToString(changes->copy());
    EXPECT_EQ(seen_while_running->value("state", ""), "sending");
    EXPECT_EQ(seen_while_running->value("error", ""), kJobQueueFullText);
    EXPECT_EQ(model("/mbus/status/rt10/bus/jobsDropped"), 1);
}

}  // namespace
}  // namespace tavik::mbus

// The channel thread's life: it claims its port, polls its meters into the
// model, serves jobs between reads, and releases the port when it is
// stopped; a port it cannot have is reported and every job answered; a port
// that goes away is closed, reported and opened again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "loggers/logger.hpp"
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

const auto* const env = ::testing::AddGlobalTestEnvironment(new test_support::QuietModel(
    [] { install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{[](LogRecord) {}})); }));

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

// A channel whose port hangs up and comes back at the same path: the loss is
// reported, the thread sleeps between attempts to open the port (`watch` of
// them are counted), and once the port is back the meter is read again.
void port_goes_away_and_comes_back(const std::string& ch, unsigned poll_interval, std::chrono::milliseconds retry,
                                   int watch) {
    const std::string port = "/dev/sim-mbus-" + ch;
    const std::string status = "/mbus/status/" + ch + "/bus/";
    const json conf = {{"port", port}, {"baudRate", 2400}, {"pollInterval", poll_interval},
                       {"meters", {{"12345678", json::object()}}}};
    ASSERT_TRUE(statra::store_set("/mbus/conf/" + ch, conf, false, statra::ChangeOrigin::rest()).ok());
    // What the port does, as a pseudo-terminal that hangs up and comes back at
    // the same path: `gone` makes the open line fail from its next write on,
    // `present` decides whether an open succeeds.
    struct Port {
        std::atomic<bool> gone{false};
        std::atomic<bool> present{true};
        std::atomic<int> attempts{0};
    };
    auto p = std::make_shared<Port>();
    MbusRuntimeOptions options;
    options.port_retry = retry;
    options.open = [p](const std::string&, uint32_t) -> Result<std::unique_ptr<serial::SerialLine>, std::string> {
        ++p->attempts;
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
    auto logged = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    options.env = mbus_device_env();
    options.env.log = [logged](std::string message, std::optional<std::string> detail) {
        std::lock_guard lock(logged->first);
        logged->second.push_back(message + " - " + detail.value_or(""));
    };
    const auto was_logged = [logged](const std::string& line) {
        std::lock_guard lock(logged->first);
        return std::find(logged->second.begin(), logged->second.end(), line) != logged->second.end();
    };
    MbusChannelThread thread(ch, *mbus_channel_conf_from_value(conf), options);
    ASSERT_TRUE(thread.start().ok());
    ASSERT_TRUE(eventually([&] { return model(status + "rxCount") == 1; }));

    // The port hangs up and stays away; the next exchange finds it gone.
    p->present = false;
    p->gone = true;
    ASSERT_EQ(thread.sender().post(MbusJob{MbusJob::Kind::Command, ch, "12345678", "00", nullptr}),
              PushResult::Queued);
    EXPECT_TRUE(eventually([&] { return was_logged("Serial port " + port + " was lost - channel=" + ch + " the port went away"); }));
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

}  // namespace
}  // namespace tavik::mbus

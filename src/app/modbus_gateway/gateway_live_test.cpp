// A gateway on a loopback port in front of a simulated slave on a pty.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "modbus_gateway/gateway.hpp"
#include "modbus_gateway/test_slave.hpp"
#include "modbus_net/test_client.hpp"
#include "serial/serial_port_registry.hpp"
#include "test_support/hex.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace tavik::modbus {
namespace {

using test_support::hex;
using test::SimulatedSlave;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class Gateway {
public:
    explicit Gateway(GatewayRtuConf rtu, GatewayTiming timing = {100ms}) {
        test_support::LogCapture::get();
        ModbusTcpGatewayConfiguration conf{std::move(rtu), GatewayTcpConf{0}};
        std::promise<uint16_t> bound;
        auto f = bound.get_future();
        asio::co_spawn(ctx_, gateway_main(conf, timing, [&](uint16_t p) { bound.set_value(p); }), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
        port = f.get();
    }
    ~Gateway() {
        ctx_.stop();
        thread_.join();
    }
    uint16_t port = 0;

private:
    asio::io_context ctx_{1};
    std::thread thread_;
};

// Polls `done` until it holds or `limit` has passed; whether it held.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The line's time-out is waited out only where the slave stays silent; elsewhere
// it is room for a loaded machine to schedule the slave.
GatewayRtuConf line(const std::string& path, uint64_t timeout_ms = 1000, uint64_t polling_ms = 0) {
    GatewayRtuConf r;
    r.baud_rate = 115200;
    r.port = path;
    r.timeout = timeout_ms;
    r.polling_delay = polling_ms;
    return r;
}

TEST(GatewayLive, ForwardsEveryFunctionToTheSameUnit) {
    SimulatedSlave slave;
    Gateway gw(line(slave.path()));
    test::RawClient c(gw.port);
    ASSERT_TRUE(c.connected());
    struct Row {
        const char* request;   // MBAP frame
        const char* reply;     // MBAP frame
        const char* on_line;   // unit and PDU the slave saw
    };
    const Row rows[] = {
        {"00 01 00 00 00 06 11 03 00 6B 00 03", "00 01 00 00 00 09 11 03 06 00 6C 00 6D 00 6E", "11 03 00 6B 00 03"},
        {"00 02 00 00 00 06 01 04 00 00 00 01", "00 02 00 00 00 05 01 04 02 00 01", "01 04 00 00 00 01"},
        {"00 03 00 00 00 06 01 01 00 00 00 03", "00 03 00 00 00 04 01 01 01 05", "01 01 00 00 00 03"},
        {"00 04 00 00 00 06 01 02 00 00 00 0A", "00 04 00 00 00 05 01 02 02 55 01", "01 02 00 00 00 0A"},
        {"00 05 00 00 00 06 01 05 00 07 FF 00", "00 05 00 00 00 06 01 05 00 07 FF 00", "01 05 00 07 FF 00"},
        {"00 06 00 00 00 06 01 06 00 09 12 34", "00 06 00 00 00 06 01 06 00 09 12 34", "01 06 00 09 12 34"},
        {"00 07 00 00 00 0D 01 10 00 64 00 03 06 00 0A 00 0B 00 0C", "00 07 00 00 00 06 01 10 00 64 00 03",
         "01 10 00 64 00 03 06 00 0A 00 0B 00 0C"},
        {"00 08 00 00 00 09 01 0F 00 00 00 0A 02 FF 03", "00 08 00 00 00 06 01 0F 00 00 00 0A",
         "01 0F 00 00 00 0A 02 FF 03"},
        // Unit identifiers 0 and 255 go to the line unchanged.
        {"00 09 00 00 00 06 00 03 00 00 00 01", "00 09 00 00 00 05 00 03 02 00 01", "00 03 00 00 00 01"},
        {"00 0A 00 00 00 06 FF 03 00 00 00 01", "00 0A 00 00 00 05 FF 03 02 00 01", "FF 03 00 00 00 01"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(c.ask(hex(r.request)), hex(r.reply)) << r.request;
        auto seen = slave.seen();
        ASSERT_FALSE(seen.empty());
        std::vector<uint8_t> got{seen.back().unit};
        got.insert(got.end(), seen.back().pdu.begin(), seen.back().pdu.end());
        EXPECT_EQ(got, hex(r.on_line)) << r.request;
    }
    EXPECT_EQ(slave.holding(101), 0x0B);
    EXPECT_EQ(slave.bad_crc_requests(), 0);
}

TEST(GatewayLive, LineFailuresBecomeExceptions) {
    auto& logs = test_support::LogCapture::get();
    SimulatedSlave slave;
    // Room for the simulated slave's answers under emulation on a loaded
    // machine: one that comes late turns a checked failure into a time-out.
    Gateway gw(line(slave.path(), 3000));
    test::RawClient c(gw.port);
    const std::string port = slave.path();

    slave.set_mode(SimulatedSlave::Mode::Exception, 0x02);
    EXPECT_EQ(c.ask(hex("00 01 00 00 00 06 01 03 00 00 00 01")), hex("00 01 00 00 00 03 01 83 02"));
    EXPECT_TRUE(logs.has("Modbus exception from device", port + " unit=1 fc03 addr=0 cnt=1 err=IllegalDataAddress"));

    slave.set_mode(SimulatedSlave::Mode::Silent);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.ask(hex("00 02 00 00 00 0D 05 10 00 64 00 03 06 00 01 00 02 00 03")),
              hex("00 02 00 00 00 03 05 90 04"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3000ms);
    EXPECT_TRUE(logs.has("Timeout: no response from device", port + " unit=5 fc16 addr=100 cnt=3"));
    EXPECT_FALSE(logs.has("Serial communication error"));

    slave.set_mode(SimulatedSlave::Mode::BadCrc);
    EXPECT_EQ(c.ask(hex("00 03 00 00 00 06 01 06 00 01 00 02")), hex("00 03 00 00 00 03 01 86 0A"));
    EXPECT_TRUE(logs.has("Serial communication error", port + " unit=1 fc06 addr=1 err="));

    // After the reopen the line serves again, also with answers trickling in.
    slave.set_mode(SimulatedSlave::Mode::Slow);
    EXPECT_EQ(c.ask(hex("00 04 00 00 00 06 01 03 00 00 00 02")), hex("00 04 00 00 00 07 01 03 04 00 01 00 02"));
}

TEST(GatewayLive, RequestsTheLineNeverSees) {
    auto& logs = test_support::LogCapture::get();
    SimulatedSlave slave;
    Gateway gw(line(slave.path()));
    test::RawClient c(gw.port);
    struct Row {
        const char* request;
        const char* reply;
    };
    const Row rows[] = {
        {"00 01 00 00 00 08 01 16 00 04 00 F2 00 25", "00 01 00 00 00 03 01 96 01"},  // mask write register
        {"00 02 00 00 00 02 09 11", "00 02 00 00 00 03 09 91 01"},                    // report server id
        {"00 03 00 00 00 06 01 03 00 00 00 7E", "00 03 00 00 00 03 01 83 03"},        // 126 registers
        {"00 04 00 00 00 06 01 01 00 00 07 D1", "00 04 00 00 00 03 01 81 03"},        // 2001 coils
        // Quantity 0: nothing to carry, and no slave is asked for it.
        {"00 05 00 00 00 06 01 01 00 00 00 00", "00 05 00 00 00 03 01 81 03"},
        {"00 06 00 00 00 06 01 02 00 00 00 00", "00 06 00 00 00 03 01 82 03"},
        {"00 07 00 00 00 06 01 03 00 00 00 00", "00 07 00 00 00 03 01 83 03"},
        {"00 08 00 00 00 06 01 04 00 00 00 00", "00 08 00 00 00 03 01 84 03"},
        {"00 09 00 00 00 07 01 0F 00 00 00 00 00", "00 09 00 00 00 03 01 8F 03"},
        {"00 0A 00 00 00 07 01 10 00 00 00 00 00", "00 0A 00 00 00 03 01 90 03"},
    };
    for (const Row& r : rows) EXPECT_EQ(c.ask(hex(r.request)), hex(r.reply)) << r.request;
    EXPECT_TRUE(slave.seen().empty());
    EXPECT_TRUE(logs.has("Unsupported Modbus function code from client", slave.path() + " unit=1 req="));
}

TEST(GatewayLive, BrokenFramesEndOnlyTheirConnection) {
    auto& logs = test_support::LogCapture::get();
    SimulatedSlave slave;
    Gateway gw(line(slave.path()));
    const char* broken[] = {
        "00 01 00 01 00 06 01 03 00 00 00 01",  // protocol identifier 1
        "00 01 00 00 00 01 01",                 // no function code
        "00 01 00 00 00 04 01 03 00 00",        // PDU too short for its function
        "00 01 00 00 01 2C 01 03",              // length beyond any frame
    };
    for (const char* b : broken) {
        test::RawClient c(gw.port);
        ASSERT_TRUE(c.send(hex(b)));
        EXPECT_TRUE(c.closed_by_peer()) << b;
    }
    EXPECT_TRUE(logs.has("Client request processing failed", "err="));
    test::RawClient ok(gw.port);
    EXPECT_EQ(ok.ask(hex("00 01 00 00 00 06 01 03 00 00 00 01")), hex("00 01 00 00 00 05 01 03 02 00 01"));
}

const std::vector<uint8_t> kRead = hex("00 01 00 00 00 06 01 03 00 00 00 01");
const std::vector<uint8_t> kAnswer = hex("00 01 00 00 00 05 01 03 02 00 01");

TEST(GatewayLive, FiveClientsAtOnceAndANewcomerTakesTheSeatIdleLongest) {
    SimulatedSlave slave;
    Gateway gw(line(slave.path()));
    std::vector<std::unique_ptr<test::RawClient>> five;
    for (int i = 0; i < 5; ++i) {
        five.push_back(std::make_unique<test::RawClient>(gw.port));
        EXPECT_EQ(five.back()->ask(kRead), kAnswer) << i;
    }
    test::RawClient sixth(gw.port);
    EXPECT_EQ(sixth.ask(kRead), kAnswer);
    EXPECT_TRUE(five.front()->closed_by_peer());
    for (size_t i = 1; i < five.size(); ++i) EXPECT_EQ(five[i]->ask(kRead), kAnswer) << i;
}

TEST(GatewayLive, IdleAndVanishedClientsLockNoMasterOut) {
    auto& logs = test_support::LogCapture::get();
    logs.take();
    SimulatedSlave slave;
    // A kept wait of a second stands for the production minute.
    Gateway gw(line(slave.path()), {100ms, 1000ms});
    // A master that keeps its connection and polls, connected first.
    test::RawClient kept(gw.port, 5000, "127.0.0.20");
    ASSERT_EQ(kept.ask(kRead), kAnswer);
    // Four clients that stay connected and never speak again, idle or with
    // peers that vanished without closing (keep-alive finds those in time).
    std::vector<std::unique_ptr<test::RawClient>> silent;
    for (int i = 0; i < 4; ++i) {
        const std::string from = fmt::format("127.0.0.{}", 2 + i);
        silent.push_back(std::make_unique<test::RawClient>(gw.port, 5000, from.c_str()));
        EXPECT_EQ(silent.back()->ask(kRead), kAnswer) << from;
    }
    // A master from another address gets in once one of them has been quiet
    // for the kept wait, by taking its seat; the kept one, polling all
    // along, is never it.
    bool admitted = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(kept.ask(kRead), kAnswer);
        test::RawClient master(gw.port, 5000, "127.0.0.21");
        admitted = master.ask(kRead) == kAnswer;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted);
    EXPECT_EQ(kept.ask(kRead), kAnswer);
    EXPECT_TRUE(silent.front()->closed_by_peer());
    EXPECT_TRUE(logs.has("Connection closed to make room", "remote=127.0.0.2 waited_ms="));
}

// Six masters, each from its own address and polling on a kept connection,
// on five seats: the five seated never miss a poll, and the sixth, trying
// again at each poll, is refused every time, in a bounded log.
TEST(GatewayLive, OneMasterMoreThanTheSeatsIsRefusedAndTheOthersNeverMiss) {
    auto& logs = test_support::LogCapture::get();
    logs.take();
    SimulatedSlave slave;
    Gateway gw(line(slave.path()));
    std::vector<std::unique_ptr<test::RawClient>> masters;
    for (int i = 0; i < kGatewayMaxConnections; ++i) {
        const std::string from = fmt::format("127.0.0.{}", 11 + i);
        masters.push_back(std::make_unique<test::RawClient>(gw.port, 5000, from.c_str()));
        ASSERT_EQ(masters.back()->ask(kRead), kAnswer) << from;
    }
    int sixth_served = 0;
    for (int poll = 0; poll < 20; ++poll) {
        // The sixth connects and sends without waiting to be told anything.
        test::RawClient sixth(gw.port, 2000, "127.0.0.16");
        sixth_served += sixth.ask(kRead) == kAnswer ? 1 : 0;
        for (size_t i = 0; i < masters.size(); ++i) EXPECT_EQ(masters[i]->ask(kRead), kAnswer) << poll << " " << i;
    }
    EXPECT_EQ(sixth_served, 0);
    EXPECT_TRUE(logs.has("Gateway rejected connection: max connections reached", "remote=127.0.0.16:"));
    EXPECT_FALSE(logs.has("Connection closed to make room", ""));
}

// Five masters, each from its own address, each with its first request for a
// unit that does not answer: one on the line, four waiting for it. A sixth
// that connects meanwhile is refused, and every request of the five is
// carried out in turn: a request sent is work, also while it waits.
TEST(GatewayLive, MastersWaitingForTheLineKeepTheirSeatsAndTheirRequests) {
    auto& logs = test_support::LogCapture::get();
    logs.take();
    SimulatedSlave slave;
    slave.silence_unit(9);
    Gateway gw(line(slave.path(), 1500));
    std::vector<std::unique_ptr<test::RawClient>> masters;
    for (int i = 0; i < kGatewayMaxConnections; ++i) {
        const std::string from = fmt::format("127.0.0.{}", 2 + i);
        masters.push_back(std::make_unique<test::RawClient>(gw.port, 15000, from.c_str()));
        ASSERT_TRUE(masters.back()->send(hex(fmt::format("00 {:02X} 00 00 00 06 09 03 00 00 00 01", i))));
        // One after another, so that the queue keeps their order.
        ASSERT_TRUE(eventually([&] { return !slave.seen().empty(); }));
    }
    test::RawClient sixth(gw.port, 15000, "127.0.0.7");
    ASSERT_TRUE(sixth.send(kRead));
    EXPECT_TRUE(sixth.closed_by_peer());
    EXPECT_TRUE(eventually(
        [&] { return logs.has("Gateway rejected connection: max connections reached", "remote=127.0.0.7:"); }));
    for (int i = 0; i < kGatewayMaxConnections; ++i)
        EXPECT_EQ(masters[i]->frame(), hex(fmt::format("00 {:02X} 00 00 00 03 09 83 04", i))) << i;
    size_t to_unit_9 = 0;
    for (const auto& s : slave.seen()) to_unit_9 += s.unit == 9 ? 1 : 0;
    EXPECT_EQ(to_unit_9, 5u);
    EXPECT_FALSE(logs.has("Connection closed to make room", ""));
}

TEST(GatewayLive, ARefusedConnectionFloodWritesABoundedLog) {
    auto& logs = test_support::LogCapture::get();
    logs.take();
    SimulatedSlave slave;
    // Requests on a silent line keep their connections waiting far longer
    // than the test runs.
    Gateway gw(line(slave.path(), 60000));
    // Five masters at work, each from its own address: one request on the
    // line, four waiting their turn, none to be taken from its master.
    std::vector<std::unique_ptr<test::RawClient>> working;
    for (int i = 0; i < kGatewayMaxConnections; ++i) {
        const std::string from = fmt::format("127.0.0.{}", 2 + i);
        working.push_back(std::make_unique<test::RawClient>(gw.port, 5000, from.c_str()));
        ASSERT_EQ(working.back()->ask(kRead), kAnswer) << from;
    }
    slave.set_mode(SimulatedSlave::Mode::Silent);
    const std::size_t seen = slave.seen().size();
    for (auto& w : working) ASSERT_TRUE(w->send(kRead));
    ASSERT_TRUE(eventually([&] { return slave.seen().size() > seen; }));
    const auto start = std::chrono::steady_clock::now();
    int closed = 0;
    for (int i = 0; i < 500; ++i) {
        test::RawClient flood(gw.port, 5000, i % 2 ? "127.0.0.8" : "127.0.0.9");
        closed += flood.closed_by_peer() ? 1 : 0;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(closed, 500);
    size_t lines = 0;
    for (const auto& r : logs.take(LogSource::ModbusTcpGateway))
        if (r.message == "Gateway rejected connection: max connections reached") ++lines;
    EXPECT_GE(lines, 1u);
    // One line per ten seconds at most, beside the first.
    EXPECT_LE(lines, 2 + static_cast<size_t>(elapsed / std::chrono::seconds(10)));
}

// Five connections from one address keep a request queued for a unit that
// never answers: waiting for the line, they give a seat to a client of a
// healthy unit, and the request of the one that made room is answered 0x0A
// and never reaches the line.
TEST(GatewayLive, RequestsQueuedForASilentUnitLockNoClientOut) {
    SimulatedSlave slave;
    slave.silence_unit(9);
    Gateway gw(line(slave.path(), 300));
    std::vector<std::unique_ptr<test::RawClient>> five;
    for (int i = 0; i < kGatewayMaxConnections; ++i) {
        five.push_back(std::make_unique<test::RawClient>(gw.port, 10000, "127.0.0.2"));
        ASSERT_TRUE(five.back()->send(hex(fmt::format("00 {:02X} 00 00 00 06 09 03 00 00 00 01", i))));
        // One after another, so that the queue keeps their order.
        ASSERT_TRUE(eventually([&] { return !slave.seen().empty(); }));
    }
    test::RawClient healthy(gw.port, 10000, "127.0.0.3");
    for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(healthy.ask(kRead), kAnswer) << poll;
    // The one queued longest (the second) made room, told so.
    EXPECT_EQ(five[1]->frame(), hex("00 01 00 00 00 03 09 83 0A"));
    EXPECT_TRUE(five[1]->closed_by_peer());
    for (int i : {0, 2, 3, 4}) EXPECT_EQ(five[i]->frame(), hex(fmt::format("00 {:02X} 00 00 00 03 09 83 04", i))) << i;
    size_t to_unit_9 = 0;
    for (const auto& s : slave.seen()) to_unit_9 += s.unit == 9 ? 1 : 0;
    EXPECT_EQ(to_unit_9, 4u);
}

TEST(GatewayLive, ClientsShareTheLineOneTransactionAtATime) {
    SimulatedSlave slave;
    Gateway gw(line(slave.path(), 1000, 30));
    test::RawClient a(gw.port), b(gw.port);
    for (int i = 0; i < 3; ++i) {
        auto t = static_cast<uint8_t>(i);
        ASSERT_TRUE(a.send({0xA0, t, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}));
        ASSERT_TRUE(b.send({0xB0, t, 0, 0, 0, 6, 2, 3, 0, 1, 0, 1}));
        EXPECT_EQ(a.frame(), (std::vector<uint8_t>{0xA0, t, 0, 0, 0, 5, 1, 3, 2, 0, 1}));
        EXPECT_EQ(b.frame(), (std::vector<uint8_t>{0xB0, t, 0, 0, 0, 5, 2, 3, 2, 0, 2}));
    }
    // Each request reached the line at least the gap after the previous answer.
    auto seen = slave.seen();
    auto answered = slave.answered();
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].at - answered[i - 1], 29ms) << i;
}

// Sends `first` from `a` and, once the slave has it, `second` from `b`, which
// then waits in the gateway's queue right behind it.
void queue_behind(SimulatedSlave& slave, test::RawClient& a, const char* first, test::RawClient& b,
                  const char* second) {
    const std::size_t before = slave.seen().size();
    ASSERT_TRUE(a.send(hex(first)));
    ASSERT_TRUE(eventually([&] { return slave.seen().size() == before + 1; }));
    ASSERT_TRUE(b.send(hex(second)));
}

// RTU answers carry no transaction identifier: a stale answer of the same
// shape would pass every check. Each case queues a request from a second
// connection right behind one whose answer comes late or twice.
TEST(GatewayLive, LateAnswerIsThrownAwayNeverTakenForTheNext) {
    auto& logs = test_support::LogCapture::get();
    struct Case {
        const char* name;
        const char* first;  // answered late
        const char* first_reply;
        std::chrono::milliseconds timeout;
        std::chrono::milliseconds late;
        bool held;  // whether the next request waits for the late answer
    };
    const Case cases[] = {
        // Of the same unit: the line is held until it has come and gone.
        {"same unit", "00 01 00 00 00 06 01 03 00 01 00 01", "00 01 00 00 00 03 01 83 04", 400ms, 500ms, true},
        // Of another unit: told apart by its unit and thrown away while the
        // next request is on the line. Late by one and a half time-outs: after
        // unit 9's time-out and within unit 1's, half a time-out of room each side.
        {"another unit", "00 01 00 00 00 06 09 03 00 01 00 01", "00 01 00 00 00 03 09 83 04", 2000ms, 3000ms,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.take();
        SimulatedSlave slave;
        Gateway gw(line(slave.path(), c.timeout.count()));
        test::RawClient a(gw.port), b(gw.port);
        slave.answer_next_late(c.late);
        ASSERT_NO_FATAL_FAILURE(queue_behind(slave, a, c.first, b, "00 02 00 00 00 06 01 03 00 0A 00 01"));
        EXPECT_EQ(a.frame(), hex(c.first_reply));
        EXPECT_EQ(b.frame(), hex("00 02 00 00 00 05 01 03 02 00 0B"));
        EXPECT_EQ(a.ask(hex("00 03 00 00 00 06 01 03 00 0C 00 01")), hex("00 03 00 00 00 05 01 03 02 00 0D"));
        const auto seen = slave.seen();
        const auto answered = slave.answered();
        ASSERT_EQ(seen.size(), 3u);
        ASSERT_EQ(answered.size(), 3u);
        // Whether the next request reached the line after the late answer had come.
        if (c.held) {
            EXPECT_GT(seen[1].at, answered[0]);
        } else {
            EXPECT_LT(seen[1].at, answered[0]);
        }
        EXPECT_FALSE(logs.has("Serial communication error"));
    }
}

TEST(GatewayLive, RepeatedAnswerIsThrownAwayNeverTakenForTheNext) {
    SimulatedSlave slave;
    slave.set_mode(SimulatedSlave::Mode::Doubled);
    slave.set_repeat_delay(20ms);
    // The repeat falls inside the gap, which every byte heard starts again; the
    // gap is made long so that a repeat delayed by a loaded machine still does.
    Gateway gw(line(slave.path(), 1000, 500));
    test::RawClient a(gw.port), b(gw.port);
    slave.answer_next_late(100ms);  // room to queue the second request
    ASSERT_NO_FATAL_FAILURE(
        queue_behind(slave, a, "00 01 00 00 00 06 01 03 00 04 00 01", b, "00 02 00 00 00 06 01 03 00 05 00 01"));
    EXPECT_EQ(a.frame(), hex("00 01 00 00 00 05 01 03 02 00 05"));
    EXPECT_EQ(b.frame(), hex("00 02 00 00 00 05 01 03 02 00 06"));
    const auto seen = slave.seen();
    const auto answered = slave.answered();
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_GE(answered.size(), 2u);
    EXPECT_GT(seen[1].at, answered[1]);  // after the repeat came
}

// A silent unit costs its own time-out, not one more for the next unit asked;
// no slave answers a broadcast, which waits its time-out as the protocol asks
// and holds the next broadcast back no longer. Counted in time-outs: the
// second request reaches the line one time-out and a gap after the first, and
// a hold-off would make that two; the check lies half a time-out from each,
// room for a loaded machine.
TEST(GatewayLive, ASilentUnitOrABroadcastHoldsNoOtherRequestBack) {
    struct Case {
        uint8_t silent;
        const char* first;
        const char* second;
        const char* first_answer;
        const char* second_answer;
    };
    const Case cases[] = {
        {9, "00 01 00 00 00 06 09 03 00 00 00 01", "00 02 00 00 00 06 01 03 00 00 00 01",
         "00 01 00 00 00 03 09 83 04", "00 02 00 00 00 05 01 03 02 00 01"},
        {0, "00 01 00 00 00 06 00 06 00 05 00 07", "00 02 00 00 00 06 00 06 00 05 00 08",
         "00 01 00 00 00 03 00 86 04", "00 02 00 00 00 03 00 86 04"},
    };
    const auto timeout = 2000ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.silent);
        SimulatedSlave slave;
        slave.silence_unit(c.silent);
        Gateway gw(line(slave.path(), timeout.count()));
        test::RawClient a(gw.port), b(gw.port);
        ASSERT_NO_FATAL_FAILURE(queue_behind(slave, a, c.first, b, c.second));
        EXPECT_EQ(a.frame(), hex(c.first_answer));
        EXPECT_EQ(b.frame(), hex(c.second_answer));
        auto seen = slave.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_LT(seen[1].at - seen[0].at, 3 * timeout / 2);
        if (c.silent == 0) continue;
        // The silent unit itself still waits for its late answer: its next request
        // goes a time-out after its time-out (two after its first request), where
        // without the hold-off it would follow unit 1's at once.
        ASSERT_EQ(a.ask(hex("00 03 00 00 00 06 09 03 00 00 00 01")), hex("00 03 00 00 00 03 09 83 04"));
        seen = slave.seen();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_GT(seen[2].at - seen[0].at, 3 * timeout / 2);
    }
}

TEST(GatewayLive, PortHeldElsewhereAnswersPathUnavailable) {
    auto& logs = test_support::LogCapture::get();
    SimulatedSlave slave;
    ASSERT_TRUE(serial::serial_port_registry_insert(slave.path()));
    Gateway gw(line("  " + slave.path() + " "));
    test::RawClient c(gw.port);
    EXPECT_EQ(c.ask(hex("00 01 00 00 00 06 01 03 00 00 00 01")), hex("00 01 00 00 00 03 01 83 0A"));
    EXPECT_EQ(c.ask(hex("00 02 00 00 00 08 01 16 00 04 00 F2 00 25")), hex("00 02 00 00 00 03 01 96 0A"));
    EXPECT_TRUE(logs.has("RTU port already in use", "port=  " + slave.path() + " "));
    EXPECT_TRUE(slave.seen().empty());
}

TEST(GatewayLive, RequestsWaitWhileThePortCannotBeOpened) {
    auto& logs = test_support::LogCapture::get();
    SimulatedSlave slave;
    const test_support::TempDir dir("tavik-gw");
    std::string link = dir.file("line");
    Gateway gw(line(link));
    test::RawClient c(gw.port);
    ASSERT_TRUE(c.send(hex("00 01 00 00 00 06 01 03 00 00 00 01")));
    EXPECT_TRUE(eventually([&] { return logs.has("Unable to open serial port", link + " err="); }));
    ASSERT_EQ(::symlink(slave.path().c_str(), link.c_str()), 0);
    EXPECT_EQ(c.frame(), hex("00 01 00 00 00 05 01 03 02 00 01"));
}

TEST(GatewayLive, BindFailureEndsTheGatewayBeforeItsLine) {
    SimulatedSlave slave;
    Gateway first(line(slave.path()));
    asio::io_context ctx;
    GatewayRtuConf rtu = line("/dev/tavik-never-claimed");
    ModbusTcpGatewayConfiguration conf{rtu, GatewayTcpConf{first.port}};
    bool ended = false;
    asio::co_spawn(ctx, gateway_main(conf, {}), [&](std::exception_ptr) { ended = true; });
    ctx.run_for(20s);  // returns as soon as the gateway has ended
    EXPECT_TRUE(ended);
    EXPECT_TRUE(serial::serial_port_registry_insert("/dev/tavik-never-claimed"));
}

TEST(GatewayLive, AcceptsAgainOnceDescriptorsAreFree) {
    if (!test::kCanStarveDescriptors) GTEST_SKIP() << "needs a build without the undefined-behaviour checks";
    auto& logs = test_support::LogCapture::get();
    SimulatedSlave slave;
    Gateway gw(line(slave.path()));
    // The line is open before the descriptors run out; the connection stays
    // open, so that no descriptor comes free behind the test's back.
    test::RawClient first(gw.port);
    ASSERT_EQ(first.ask(hex("00 01 00 00 00 06 01 03 00 00 00 01")), hex("00 01 00 00 00 05 01 03 02 00 01"));
    logs.take();
    test::DescriptorFiller filler;
    filler.free_one();
    test::RawClient c(gw.port);  // waits in the backlog: no descriptor to accept it with
    ASSERT_TRUE(c.connected());
    const bool logged = eventually([&] { return logs.has("Accept failed, retrying", "err=Too many open files"); });
    filler.release();
    EXPECT_TRUE(logged);
    EXPECT_EQ(c.ask(hex("00 02 00 00 00 06 01 03 00 00 00 01")), hex("00 02 00 00 00 05 01 03 02 00 01"));
}

}  // namespace
}  // namespace tavik::modbus

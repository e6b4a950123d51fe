// The server on a loopback port with the real model library behind it.
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <statra/store.hpp>

#include "json/json.hpp"
#include "test_support/hex.hpp"
#include "modbus_net/test_client.hpp"
#include "test_support/log_capture.hpp"
#include "modbus_tcp_server/server.hpp"

namespace tavik::modbus {
namespace {

using test_support::hex;
namespace asio = boost::asio;

class LiveServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::LogCapture::get();
        // Once for the process: both suites share the model.
        static bool started = false;
        if (std::exchange(started, true)) return;
        statra::Options o;
        o.line_sink = [](std::string_view) {};
        auto doc = json::parse(R"({"v":{"u16":0,"u32":0,"b":false}})");
        ASSERT_TRUE(statra::start(*doc, o).ok());
    }
    void SetUp() override {
        auto state = std::make_shared<ModbusServerState>();
        build_server_state(*state, {
                                       {"/v/u16", 100, ServerRegisterType::HoldingRegister, DataType::UInt16, false},
                                       {"/v/u32", 10, ServerRegisterType::HoldingRegister, DataType::UInt32, false},
                                       {"/v/b", 20, ServerRegisterType::InputRegister, DataType::Bool, false},
                                   });
        std::promise<uint16_t> bound;
        auto f = bound.get_future();
        asio::co_spawn(
            ctx_, tcp_server_listener(state, 0, model_write, [&](uint16_t p) { bound.set_value(p); }, limits()),
            asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
        port_ = f.get();
    }
    void TearDown() override {
        ctx_.stop();
        thread_.join();
    }
    virtual ServerLimits limits() const { return {}; }
    asio::io_context ctx_{1};
    std::thread thread_;
    uint16_t port_ = 0;
};

// Two places and an idle limit of a second, so that the limits are quick to cross.
class LimitedServer : public LiveServer {
protected:
    ServerLimits limits() const override { return {2, std::chrono::milliseconds(1000)}; }
};

TEST_F(LiveServer, ModelChangesAndClientWritesMeetInTheImage) {
    test::RawClient c(port_);
    ASSERT_TRUE(c.connected());
    // Known only after a change event.
    EXPECT_EQ(c.ask(hex("00 01 00 00 00 06 01 03 00 64 00 01")), hex("00 01 00 00 00 03 01 83 06"));
    ASSERT_TRUE(statra::store_set("/v/u16", 1234u, false, statra::ChangeOrigin::system()).ok());
    EXPECT_EQ(c.ask(hex("00 02 00 00 00 06 07 03 00 64 00 01")), hex("00 02 00 00 00 05 07 03 02 04 D2"));
    ASSERT_TRUE(statra::store_set("/v/b", true, false, statra::ChangeOrigin::system()).ok());
    EXPECT_EQ(c.ask(hex("00 03 00 00 00 06 00 04 00 14 00 01")), hex("00 03 00 00 00 05 00 04 02 00 01"));

    // A client write reaches the model and comes back through the callback.
    EXPECT_EQ(c.ask(hex("00 04 00 00 00 0B 01 10 00 0A 00 02 04 00 01 11 70")),
              hex("00 04 00 00 00 06 01 10 00 0A 00 02"));
    auto v = statra::store_get("/v/u32");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, nlohmann::json(70000u));
    EXPECT_EQ(c.ask(hex("00 05 00 00 00 06 01 03 00 0A 00 02")), hex("00 05 00 00 00 07 01 03 04 00 01 11 70"));

    // Two requests in one segment: two answers in order.
    ASSERT_TRUE(c.send(hex("00 06 00 00 00 06 01 03 00 64 00 01 00 07 00 00 00 06 01 01 00 00 00 01")));
    EXPECT_EQ(c.frame(), hex("00 06 00 00 00 05 01 03 02 04 D2"));
    EXPECT_EQ(c.frame(), hex("00 07 00 00 00 03 01 81 01"));
}

TEST_F(LiveServer, BrokenFramesCloseOnlyTheirConnection) {
    auto& logs = test_support::LogCapture::get();
    const char* broken[] = {
        "00 01 00 01 00 06 01 03 00 64 00 01",  // protocol identifier 1
        "00 01 00 00 00 01 01",                 // no function code
        "00 01 00 00 00 05 01 03 00 64 00",     // PDU too short for its function
        "00 01 00 00 FF FF 01 03 00 64 00 01",  // length beyond any frame
    };
    for (const char* b : broken) {
        logs.take();
        test::RawClient c(port_);
        ASSERT_TRUE(c.send(hex(b))) << b;
        EXPECT_TRUE(c.closed_by_peer()) << b;
        EXPECT_TRUE(logs.has("Client request processing failed", "err=")) << b;
    }
    // A client closing half-way through a frame, then a healthy one.
    {
        test::RawClient c(port_);
        ASSERT_TRUE(c.send(hex("00 01 00 00")));
    }
    test::RawClient ok(port_);
    EXPECT_EQ(ok.ask(hex("00 09 00 00 00 06 01 2B 0E 01 00 00")).value_or(std::vector<uint8_t>{}).size(), 9u);
}

TEST_F(LiveServer, ManyClientsAtOnce) {
    ASSERT_TRUE(statra::store_set("/v/u16", 42u, false, statra::ChangeOrigin::system()).ok());
    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (std::size_t i = 0; i < kServerMaxConnections; ++i) clients.push_back(std::make_unique<test::RawClient>(port_));
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto tid = static_cast<uint8_t>(i);
            std::vector<uint8_t> req = {0x00, tid, 0, 0, 0, 6, 1, 0x03, 0x00, 0x64, 0x00, 0x01};
            ASSERT_TRUE(clients[i]->send(req));
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto tid = static_cast<uint8_t>(i);
            std::vector<uint8_t> want = {0x00, tid, 0, 0, 0, 5, 1, 0x03, 0x02, 0x00, 42};
            EXPECT_EQ(clients[i]->frame(), want);
        }
    }
}

// Four places and the production idle limit.
class SeatedServer : public LiveServer {
protected:
    ServerLimits limits() const override { return {.max_connections = 4}; }
};

// An unmapped register: an answer that needs nothing from the model.
const std::vector<uint8_t> kRead = hex("00 01 00 00 00 06 01 03 00 00 00 01");
const std::vector<uint8_t> kAnswer = hex("00 01 00 00 00 03 01 83 02");

TEST_F(SeatedServer, AnHmiThatLeaksAConnectionPerPollShutsNoMasterOut) {
    test::RawClient kept(port_, 5000, "127.0.0.3");  // a master that keeps its connection
    ASSERT_EQ(kept.ask(kRead), kAnswer);
    // The HMI opens a connection per poll and never closes the old ones.
    std::vector<std::unique_ptr<test::RawClient>> leaked;
    for (int poll = 0; poll < 12; ++poll) {
        leaked.push_back(std::make_unique<test::RawClient>(port_, 5000, "127.0.0.2"));
        EXPECT_EQ(leaked.back()->ask(kRead), kAnswer) << poll;  // it is served, too
    }
    EXPECT_EQ(kept.ask(kRead), kAnswer);
    // A master from another address, and one from the HMI's own host, get in
    // at once, each by taking the seat the HMI left idle longest.
    for (const char* from : {"127.0.0.4", "127.0.0.2"}) {
        test::RawClient master(port_, 5000, from);
        EXPECT_EQ(master.ask(kRead), kAnswer) << from;
    }
    EXPECT_EQ(kept.ask(kRead), kAnswer);
    EXPECT_TRUE(leaked.front()->closed_by_peer());
}

TEST_F(SeatedServer, AKeptConnectionIsClosedForIdlingOnlyWhenItsSeatIsNeeded) {
    // A master polling less often than once a minute keeps its connection:
    // the idle limit is far longer.
    EXPECT_GE(ServerLimits{}.idle_timeout, std::chrono::minutes(30));
    test::RawClient kept(port_, 5000, "127.0.0.2");
    ASSERT_EQ(kept.ask(kRead), kAnswer);
    // Three other clients come and go: there is room, it keeps its seat.
    for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        test::RawClient c(port_, 5000, from);
        EXPECT_EQ(c.ask(kRead), kAnswer) << from;
    }
    std::vector<std::unique_ptr<test::RawClient>> others;
    for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4"}) {
        others.push_back(std::make_unique<test::RawClient>(port_, 5000, from));
        EXPECT_EQ(others.back()->ask(kRead), kAnswer) << from;
    }
    EXPECT_EQ(kept.ask(kRead), kAnswer);
    // Full now. A newcomer from an address with one seat takes its own idle
    // seat (taking one of the address with two would only move it), not the
    // kept one.
    test::RawClient fourth(port_, 5000, "127.0.0.4");
    EXPECT_EQ(fourth.ask(kRead), kAnswer);
    EXPECT_TRUE(others[2]->closed_by_peer());
    EXPECT_EQ(kept.ask(kRead), kAnswer);
    // One without a seat takes the idle seat of the address with two.
    test::RawClient fifth(port_, 5000, "127.0.0.5");
    EXPECT_EQ(fifth.ask(kRead), kAnswer);
    EXPECT_TRUE(others[0]->closed_by_peer());
    // Every address holds one seat, each a client at work: a newcomer without
    // a seat is the one client too many, and is refused.
    test::RawClient sixth(port_, 5000, "127.0.0.6");
    EXPECT_EQ(sixth.ask(kRead), std::nullopt);
    EXPECT_EQ(kept.ask(kRead), kAnswer);
    EXPECT_EQ(others[1]->ask(kRead), kAnswer);
}

// Seventeen masters, each from its own address and polling on a kept
// connection, on the server's sixteen seats: the sixteen seated never miss a
// poll, the seventeenth, trying again at each poll, is refused every time.
TEST_F(LiveServer, OneMasterMoreThanTheSeatsIsRefusedAndTheOthersNeverMiss) {
    auto& logs = test_support::LogCapture::get();
    logs.take();
    std::vector<std::unique_ptr<test::RawClient>> masters;
    for (std::size_t i = 0; i < kServerMaxConnections; ++i) {
        const std::string from = "127.0.1." + std::to_string(1 + i);
        masters.push_back(std::make_unique<test::RawClient>(port_, 5000, from.c_str()));
        ASSERT_EQ(masters.back()->ask(kRead), kAnswer) << from;
    }
    int extra_served = 0;
    for (int poll = 0; poll < 10; ++poll) {
        // It connects and sends without waiting to be told anything.
        test::RawClient extra(port_, 2000, "127.0.1.100");
        extra_served += extra.ask(kRead) == kAnswer ? 1 : 0;
        for (std::size_t i = 0; i < masters.size(); ++i) EXPECT_EQ(masters[i]->ask(kRead), kAnswer) << poll << " " << i;
    }
    EXPECT_EQ(extra_served, 0);
    EXPECT_TRUE(logs.has("Server rejected connection: max connections reached", "remote=127.0.1.100:"));
    EXPECT_FALSE(logs.has("Connection closed to make room", ""));
}

TEST_F(LimitedServer, PlacesAreFewAndIdleClientsLoseTheirs) {
    auto& logs = test_support::LogCapture::get();
    logs.take();
    test::RawClient idle(port_), busy(port_);
    ASSERT_EQ(idle.ask(kRead), kAnswer);
    ASSERT_EQ(busy.ask(kRead), kAnswer);
    // Full: a third client takes the seat idle longest.
    test::RawClient third(port_);
    EXPECT_EQ(third.ask(kRead), kAnswer);
    EXPECT_TRUE(idle.closed_by_peer());
    // A client that keeps asking keeps its place past the idle limit; one
    // that falls silent loses it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) ASSERT_EQ(busy.ask(kRead), kAnswer);
    EXPECT_TRUE(third.closed_by_peer());
    EXPECT_TRUE(logs.has("Idle connection closed", "remote=127.0.0.1:"));
    EXPECT_TRUE(busy.closed_by_peer());  // once it, too, falls silent
    test::RawClient later(port_);
    EXPECT_EQ(later.ask(kRead), kAnswer);
}

TEST_F(LiveServer, AcceptsAgainOnceDescriptorsAreFree) {
    if (!test::kCanStarveDescriptors) GTEST_SKIP() << "needs a build without the undefined-behaviour checks";
    auto& logs = test_support::LogCapture::get();
    logs.take();
    ASSERT_TRUE(statra::store_set("/v/u16", 7u, false, statra::ChangeOrigin::system()).ok());
    test::DescriptorFiller filler;
    filler.free_one();
    // Connects through the backlog; the server has no descriptor to accept it with.
    test::RawClient c(port_);
    ASSERT_TRUE(c.connected());
    bool logged = false;
    for (int i = 0; i < 500 && !logged; ++i) {
        logged = logs.has("Accept failed, retrying", "err=Too many open files");
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    filler.release();
    EXPECT_TRUE(logged);
    EXPECT_EQ(c.ask(hex("00 01 00 00 00 06 01 03 00 64 00 01")), hex("00 01 00 00 00 05 01 03 02 00 07"));
    test::RawClient later(port_);
    EXPECT_EQ(later.ask(hex("00 02 00 00 00 06 01 03 00 64 00 01")), hex("00 02 00 00 00 05 01 03 02 00 07"));
}

}  // namespace
}  // namespace tavik::modbus

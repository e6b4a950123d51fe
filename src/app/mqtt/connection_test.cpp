// The connection's worker against a broker stand-in on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mqtt/connection.hpp"
#include "mqtt/session.hpp"
#include "mqtt/test_log.hpp"
#include "test_support/eventually.hpp"
#include "test_support/loopback.hpp"

namespace tavik::mqtt {
namespace {

using namespace std::chrono_literals;

// Reads what comes within `limit`; empty when nothing did.
std::vector<std::uint8_t> read_some(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
    std::array<std::uint8_t, 4096> buf{};
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    return n > 0 ? std::vector<std::uint8_t>(buf.begin(), buf.begin() + n) : std::vector<std::uint8_t>{};
}

// The connection's worker on its own thread, for a broker stand-in listening
// on `port`, with these publish mappings.
struct RunningClient {
    RunningClient(std::uint16_t port, std::string client_id, std::vector<PublishMapping> publish,
                  bool clean_session = false)
        : shared(std::make_shared<MqttShared>([&] {
              MqttSettings settings;
              settings.broker.enabled = true;
              settings.broker.host = "127.0.0.1";
              settings.broker.port = port;
              settings.broker.clean_session = clean_session;
              settings.broker.client_id = std::move(client_id);
              settings.publish = std::move(publish);
              return settings;
          }())),
          connection(shared),
          worker(connection, {.name = "mqtt-test", .capacity = mqtt_queue_capacity(shared->settings)}) {
        shared->inbox.emplace(worker.poster());
    }
    std::shared_ptr<MqttShared> shared;
    Connection connection;
    DeviceWorker<MqttCommand> worker;
};

TEST(MqttConnection, AConnectedIdleWorkerSleepsAndWakesForARequest) {
    const test_support::LoopbackSocket socket;
    const int listener = socket.fd();

    RunningClient running(socket.port(), "idle", {{"/io/a", "t/p", PayloadFormat::Scalar, false, 0}});
    auto& shared = running.shared;
    auto& worker = running.worker;
    ASSERT_TRUE(worker.start().ok());
    // A model change from another thread while no session is ready waits in
    // the worker's pending table for the session.
    mqtt_publish_change(*shared, shared->settings.publish[0], json::Value(7));

    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const int broker = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(broker, 0);
    auto connect = read_some(broker, 5000ms);
    ASSERT_FALSE(connect.empty());
    EXPECT_EQ(connect[0], 0x10);
    const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
    ASSERT_EQ(::write(broker, connack, sizeof connack), 4);

    auto client = [&] {
        std::lock_guard lock(shared->client_mu);
        return shared->client;
    };
    ASSERT_TRUE(test_support::eventually([&] { return client() != nullptr; }));
    const std::vector<std::uint8_t> flushed = {0x30, 0x06, 0x00, 0x03, 't', '/', 'p', '7'};
    EXPECT_EQ(read_some(broker, 5000ms), flushed);

    // Nothing due for a keep-alive interval: the worker does not wake. Nothing
    // counts time on an idle worker, so only real time can show it.
    const auto passes = worker.passes();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(worker.passes() - passes, 1u);

    ASSERT_TRUE(client()->subscribe("t/a", 0).ok());
    auto subscribe = read_some(broker, 5000ms);
    ASSERT_EQ(subscribe.size(), 10u);
    EXPECT_EQ(subscribe[0], 0x82);

    worker.stop();
    ::close(broker);
}

// Far more topics than one flush step's worth, at QoS 1 so that the in-flight
// limit is met many times over: every one goes out once the session is ready,
// on no timer (none runs here) but the broker's acknowledgements, in the order
// the topics joined, each with its latest value.
TEST(MqttConnection, EveryPendingTopicGoesOutAtTheBrokersPace) {
    const test_support::LoopbackSocket socket;
    constexpr int kTopics = 3 * static_cast<int>(kMaxInflight) + 7;

    std::vector<PublishMapping> publish;
    for (int i = 0; i < kTopics; ++i)
        publish.push_back({"/io/a", fmt::format("t/{}", kTopics - i), PayloadFormat::Scalar, false, 1});
    RunningClient running(socket.port(), "pace", std::move(publish));
    auto& shared = running.shared;
    auto& worker = running.worker;
    // Every change is queued before the worker runs: one that it took after
    // the session came up would wait for a flush step, and none runs here. The
    // second change of t/302 replaces its first, still queued, behind the rest.
    for (const auto& m : shared->settings.publish) mqtt_publish_change(*shared, m, json::Value(1));
    mqtt_publish_change(*shared, shared->settings.publish[5], json::Value(2));
    ASSERT_TRUE(worker.start().ok());

    pollfd p{socket.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const int broker = ::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(broker, 0);
    // The broker's side, decoded here: PUBLISH packets (topic, payload) in
    // their order, each acknowledged at once.
    std::vector<std::uint8_t> in;
    std::vector<std::string> published;
    bool connected = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (static_cast<int>(published.size()) < kTopics && std::chrono::steady_clock::now() < deadline) {
        auto got = read_some(broker, 1000ms);
        in.insert(in.end(), got.begin(), got.end());
        for (;;) {
            std::size_t length = 0, at = 1, shift = 0;
            for (; at < in.size() && at < 5; ++at, shift += 7) {
                length |= static_cast<std::size_t>(in[at] & 0x7F) << shift;
                if (!(in[at] & 0x80)) break;
            }
            if (at >= in.size() || in.size() < at + 1 + length) break;
            const std::uint8_t type = in[0] >> 4;
            const std::uint8_t* body = in.data() + at + 1;
            if (type == 1 && !connected) {
                const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
                ASSERT_EQ(::write(broker, connack, sizeof connack), 4);
                connected = true;
            } else if (type == 3) {
                const std::size_t n = (std::size_t{body[0]} << 8) | body[1];
                const std::string topic(reinterpret_cast<const char*>(body + 2), n);
                const std::string payload(reinterpret_cast<const char*>(body + 4 + n), length - 4 - n);
                published.push_back(topic + "=" + payload);
                const std::uint8_t puback[] = {0x40, 0x02, body[2 + n], body[3 + n]};
                ASSERT_EQ(::write(broker, puback, sizeof puback), 4);
            }
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
        }
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kTopics; ++i)
        if (i != 5) expected.push_back(fmt::format("t/{}=1", kTopics - i));
    expected.push_back(fmt::format("t/{}=2", kTopics - 5));
    EXPECT_EQ(published, expected);

    worker.stop();
    ::close(broker);
}

// The broker's side of one connection: the packets it receives, whole, each
// as its first byte and its body.
struct BrokerSide {
    int fd = -1;
    std::vector<std::uint8_t> in;
    struct Packet {
        std::uint8_t head = 0;
        std::vector<std::uint8_t> body;
    };
    // The next packet, or none within `limit`.
    std::optional<Packet> next(std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::size_t length = 0, at = 1, shift = 0;
            for (; at < in.size() && at < 5; ++at, shift += 7) {
                length |= static_cast<std::size_t>(in[at] & 0x7F) << shift;
                if (!(in[at] & 0x80)) break;
            }
            if (at < in.size() && in.size() >= at + 1 + length) {
                Packet p{in[0], std::vector<std::uint8_t>(in.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                                          in.begin() + static_cast<std::ptrdiff_t>(at + 1 + length))};
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
                return p;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto got = read_some(fd, left);
            if (got.empty()) return std::nullopt;
            in.insert(in.end(), got.begin(), got.end());
        }
    }
    // A PUBLISH as "flags id topic=payload" (flags: the first byte's low four bits).
    static std::string publish_text(const Packet& p) {
        const std::size_t n = (std::size_t{p.body[0]} << 8) | p.body[1];
        const bool has_id = (p.head & 6) != 0;
        const std::size_t id = has_id ? (std::size_t{p.body[2 + n]} << 8) | p.body[3 + n] : 0;
        const std::size_t payload_at = 2 + n + (has_id ? 2 : 0);
        return fmt::format("{:x} {} {}={}", p.head & 0x0F, id,
                           std::string(reinterpret_cast<const char*>(p.body.data() + 2), n),
                           std::string(reinterpret_cast<const char*>(p.body.data() + payload_at),
                                       p.body.size() - payload_at));
    }
};

int accept_client(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Publishes the broker never acknowledged before the connection broke are not
// lost. Without a clean session the next session sends each again, with its
// identifier and DUP, before anything new; with a clean session the broker
// forgot them, and they go out again as new publishes from the pending table.
TEST(MqttConnection, PublishesTheBrokerDidNotAcknowledgeGoOutAgainAfterAReconnect) {
    testing::LogCapture::get();  // the broken connection is logged
    for (const bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "clean session" : "kept session");
        const test_support::LoopbackSocket socket;
        std::vector<PublishMapping> publish;
        for (int i = 0; i < 3; ++i)
            publish.push_back({"/io/a", fmt::format("t/{}", i), PayloadFormat::Scalar, false, std::uint8_t(1 + i % 2)});
        RunningClient running(socket.port(), clean ? "clean" : "kept", std::move(publish), clean);
        auto& shared = running.shared;
        for (const auto& m : shared->settings.publish) mqtt_publish_change(*shared, m, json::Value(1));
        ASSERT_TRUE(running.worker.start().ok());

        const auto session = [&](std::uint8_t session_present, std::size_t publishes) {
            BrokerSide b{accept_client(socket.fd()), {}};
            EXPECT_GE(b.fd, 0);
            std::vector<std::string> got;
            auto connect = b.next();
            if (!connect || connect->head != 0x10) {
                ADD_FAILURE() << "no CONNECT";
                return std::pair{b.fd, got};
            }
            const std::uint8_t connack[] = {0x20, 0x02, session_present, 0x00};
            EXPECT_EQ(::write(b.fd, connack, sizeof connack), 4);
            while (got.size() < publishes) {
                auto p = b.next();
                if (!p) break;
                if ((p->head >> 4) == 3) got.push_back(BrokerSide::publish_text(*p));
            }
            return std::pair{b.fd, got};
        };
        // The first broker takes the three publishes and acknowledges none.
        auto [first, sent] = session(0, 3);
        EXPECT_EQ(sent, (std::vector<std::string>{"2 1 t/0=1", "4 2 t/1=1", "2 3 t/2=1"}));
        ::close(first);
        auto [second, again] = session(clean ? 0 : 1, 3);
        if (clean)
            EXPECT_EQ(again, (std::vector<std::string>{"2 1 t/0=1", "4 2 t/1=1", "2 3 t/2=1"}));
        else
            EXPECT_EQ(again, (std::vector<std::string>{"a 1 t/0=1", "c 2 t/1=1", "a 3 t/2=1"}));
        running.worker.stop();
        ::close(second);
    }
}

}  // namespace
}  // namespace tavik::mqtt

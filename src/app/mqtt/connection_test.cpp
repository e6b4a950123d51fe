// The connection's worker against a broker stand-in on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mqtt/connection.hpp"
#include "test_support/eventually.hpp"
#include "test_support/loopback.hpp"

namespace tavik::mqtt {
namespace {

using namespace std::chrono_literals;

// Reads what comes within `limit`; empty when nothing did.
std::vector<std::uint8_t> read_some(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
    std::array<std::uint8_t, 512> buf{};
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    return n > 0 ? std::vector<std::uint8_t>(buf.begin(), buf.begin() + n) : std::vector<std::uint8_t>{};
}

TEST(MqttConnection, AConnectedIdleWorkerSleepsAndWakesForARequest) {
    const test_support::LoopbackSocket socket;
    const int listener = socket.fd();

    MqttSettings settings;
    settings.broker.enabled = true;
    settings.broker.host = "127.0.0.1";
    settings.broker.port = socket.port();
    settings.broker.client_id = "idle";
    settings.publish = {{"/io/a", "t/p", PayloadFormat::Scalar, false, 0}};
    auto shared = std::make_shared<MqttShared>(std::move(settings));
    Connection connection(shared);
    DeviceWorker<MqttCommand> worker(connection,
                                     {.name = "mqtt-test", .capacity = mqtt_queue_capacity(shared->settings)});
    shared->inbox.emplace(worker.poster());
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

    ASSERT_TRUE(client()->publish("t/a", "1", 0, false).ok());
    auto publish = read_some(broker, 5000ms);
    ASSERT_EQ(publish.size(), 8u);
    EXPECT_EQ(publish[0], 0x30);

    worker.stop();
    ::close(broker);
}

}  // namespace
}  // namespace tavik::mqtt

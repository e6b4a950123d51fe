// The MQTT client's connection against a broker that sends anything: the
// worker's handler opens a real TCP connection to a listener of the target on
// loopback, sends its CONNECT, subscribes to four mappings and publishes two
// model changes (QoS 1 and 2) once connected, and reads whatever the broker sends in
// reads of the sizes it comes in: packets cut from the stream, handed to the
// session, incoming messages decoded by their mapping (JSON, hex, a scalar,
// one under "/persist" through its guard) and written into the model. The
// input's first byte gives the size of the broker's writes (low 6 bits),
// turns the debug lines on (bit 6) and, with bit 7, puts an accepting CONNACK
// before the rest, which is the broker's byte stream. The attempt ends when
// the broker closes, at the latest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "json/json.hpp"
#include "mqtt/connection.hpp"
#include "mqtt/publish.hpp"
#include "mqtt/settings.hpp"
#include "quiet_model.hpp"

using namespace tavik;
using namespace tavik::mqtt;

namespace {

int listener = -1;
uint16_t listener_port = 0;

MqttSettings settings(bool debug) {
    auto value = json::parse(R"({
        "broker": {"enabled": true, "host": "127.0.0.1", "port": 1, "clientId": "fuzz", "keepaliveSec": 60},
        "subscribe": [
            {"topic": "a", "modelPath": "/fuzz/a", "mode": "json", "qos": 0},
            {"topic": "b", "modelPath": "/fuzz/b", "mode": "binary_hex", "qos": 2},
            {"topic": "c", "modelPath": "/fuzz/c", "mode": {"scalar": {"parse": "f64"}}, "qos": 1},
            {"topic": "p", "modelPath": "/persist/fuzz/v", "mode": {"scalar": {"parse": "i64"}}, "force": true}
        ],
        "publish": [
            {"modelPath": "/fuzz/out", "topic": "out/t", "format": "json", "qos": 1},
            {"modelPath": "/fuzz/out2", "topic": "out/q2", "format": "json", "qos": 2, "retain": true}
        ]})");
    auto config = read_mqtt_config(*value);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        std::abort();
    }
    MqttSettings s = normalise_mqtt_settings(std::move(*config));
    s.broker.port = listener_port;
    s.broker.debug = debug;
    return s;
}

// What the client sent is read and dropped, so its writes never wait.
void drain(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::start_quiet_model();
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    listener_port = ntohs(a.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 65536) return -1;
    const std::size_t piece = (data[0] & 0x3F) + 1;
    std::vector<uint8_t> stream;
    if (data[0] & 0x80) stream = {0x20, 0x02, 0x00, 0x00};
    stream.insert(stream.end(), data + 1, data + size);

    auto shared = std::make_shared<MqttShared>(settings((data[0] & 0x40) != 0));
    Connection connection(shared);
    DeviceWorker<MqttCommand> worker(connection, {.name = "mqtt-fuzz", .capacity = mqtt_queue_capacity(shared->settings)});
    shared->inbox.emplace(worker.poster());
    // Model changes before the session: they wait in the pending table and go
    // out once the broker accepts, each waiting for the broker's acknowledgements.
    mqtt_publish_change(*shared, shared->settings.publish[0], json::Value(42));
    mqtt_publish_change(*shared, shared->settings.publish[1], json::Value("x"));

    // The first attempt is due at once: it connects and sends CONNECT.
    worker.step(false);
    pollfd arrived{listener, POLLIN, 0};
    if (::poll(&arrived, 1, 5000) != 1) {
        std::fprintf(stderr, "the client did not connect to the broker within 5 s\n");
        std::abort();
    }
    const int broker = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (broker < 0) std::abort();
    // Each write goes out at once, not held back for the client's acknowledgement.
    const int one = 1;
    ::setsockopt(broker, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto step = [&](int wait_ms) {
        const int fd = connection.descriptor();
        bool readable = false;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            readable = ::poll(&p, 1, wait_ms) > 0;
        }
        worker.step(readable);
        drain(broker);
    };
    step(0);
    for (std::size_t at = 0; at < stream.size() && connection.descriptor() >= 0; at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        if (::send(broker, stream.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        step(1000);
    }
    ::close(broker);
    // The close ends the attempt; bounded, as the broker's end may come late.
    for (int i = 0; i < 100 && connection.descriptor() >= 0; ++i) step(1000);
    if (connection.descriptor() >= 0) std::abort();
    std::lock_guard lock(shared->client_mu);
    if (shared->client) std::abort();  // an ended attempt leaves no client to publish with
    return 0;
}

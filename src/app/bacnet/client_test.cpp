#include "bacnet/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "bacnet_codec/codec.hpp"

using namespace tavik;
using namespace tavik::bacnet;
namespace bc = bacnet_codec;
using std::chrono::milliseconds;

namespace {

// A port of our own per test process, so parallel test runs do not meet.
std::uint16_t test_port() { return static_cast<std::uint16_t>(40000 + ::getpid() % 20000); }

// Stands in for a device at 127.0.0.2 (the client listens on 127.0.0.1).
struct Peer {
    int fd;
    explicit Peer(const char* ip) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(test_port());
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Peer() { ::close(fd); }
    // The present values the client has written to us since the last call,
    // in the order they came ("BinaryValue1=true").
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        std::vector<std::uint8_t> buf(1500);
        ssize_t n;
        while ((n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
            auto d = bc::bacnet_decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
            if (!d.ok() || !d->npdu) continue;
            const auto* apdu = std::get_if<bc::ApplicationPdu>(&d->npdu->network_message);
            const auto* request = apdu != nullptr ? std::get_if<bc::ConfirmedRequest>(apdu) : nullptr;
            const auto* wp = request != nullptr ? std::get_if<bc::WriteProperty>(&request->service) : nullptr;
            if (wp != nullptr)
                out.push_back(object_key(wp->object_id) + "=" + json::to_compact(model_value(wp->value)));
        }
        return out;
    }
    void send(const std::vector<std::uint8_t>& d) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(test_port());
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

std::vector<std::uint8_t> encode(bc::ApplicationPdu pdu, std::optional<bc::NetworkAddress> src = std::nullopt) {
    bc::NetworkPdu n;
    n.src = src;
    n.network_message = std::move(pdu);
    std::vector<std::uint8_t> buf(1440);
    bc::Writer w(buf.data(), buf.size());
    bc::bacnet_encode(bc::DataLink{bc::kOriginalUnicastNpdu, std::move(n)}, w);
    buf.resize(w.position());
    return buf;
}

std::vector<std::uint8_t> object_list_ack(std::uint8_t invoke, std::vector<bc::ObjectId> ids) {
    bc::ReadPropertyAck ack{bc::ObjectId{8, 1001}, bc::kPropObjectList, bc::ObjectIdList{std::move(ids), {}}};
    return encode(bc::ComplexAck{invoke, ack});
}

ClientOptions test_options() {
    ClientOptions o;
    o.bind_address = "127.0.0.1";
    o.broadcast_address = "127.0.0.3";
    o.port = test_port();
    o.list_timeout = milliseconds(50);
    return o;
}

std::unique_ptr<Client> open_client(std::vector<BacnetDevice> devices = {}, ClientOptions o = test_options()) {
    auto c = Client::open(std::move(devices), o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return std::move(*c);
}

// The model, once for the whole process.
void start_model() {
    static const bool started = statra::start(json::Value{{"bacnet", {{"status", json::Value::object()}}}},
                                              statra::Options{[](std::string_view) {}, {}})
                                    .ok();
    ASSERT_TRUE(started);
}

DeviceAddress device_at(const char* ip) {
    DeviceAddress a;
    a.udp_ip = parse_ipv4(ip);
    return a;
}

}  // namespace

TEST(Receive, TakesOnlyTheMatchingAnswerFromTheDevice) {
    auto client = open_client();
    Peer device("127.0.0.2");
    Peer stranger("127.0.0.3");
    // Wrong sender, wrong invoke ID, a simple ack while a list is awaited, noise: none ends the wait.
    stranger.send(object_list_ack(4, {{2, 9}}));
    device.send(object_list_ack(5, {{2, 8}}));
    device.send(encode(bc::SimpleAck{4, 12}));
    device.send({0x82, 0x0A, 0x00, 0x04});
    device.send(object_list_ack(4, {{8, 1001}, {2, 3}}));
    auto r = client->receive(ReceiveMode::ObjectList, milliseconds(2000), 4, device_at("127.0.0.2"));
    auto* ids = std::get_if<std::vector<bc::ObjectId>>(&r);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(*ids, (std::vector<bc::ObjectId>{{8, 1001}, {2, 3}}));
}

TEST(Receive, RoutedDeviceMustNameItsNetwork) {
    auto client = open_client();
    Peer router("127.0.0.2");
    DeviceAddress routed = device_at("127.0.0.2");
    routed.network = 5;
    router.send(encode(bc::SimpleAck{1, 15}));  // no source network: not the device's answer
    auto r = client->receive(ReceiveMode::WriteAck, milliseconds(300), 1, routed);
    EXPECT_TRUE(std::holds_alternative<ReceiveNothing>(r));
    router.send(encode(bc::SimpleAck{1, 15}, bc::NetworkAddress{5, std::nullopt}));
    r = client->receive(ReceiveMode::WriteAck, milliseconds(2000), 1, routed);
    EXPECT_TRUE(std::holds_alternative<ReceiveAcknowledged>(r));
}

TEST(Receive, ABusyNetworkCannotHoldTheWaitPastItsDeadline) {
    auto client = open_client();
    Peer noisy("127.0.0.3");
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        auto iam = encode(bc::UnconfirmedRequest{bc::IAm{bc::ObjectId{8, 7}, 1024, 3, 5}});
        while (!stop) {
            noisy.send(iam);
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client->receive(ReceiveMode::PropertyValues, milliseconds(300), 1, device_at("127.0.0.2"));
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    flood.join();
    EXPECT_TRUE(std::holds_alternative<ReceiveNothing>(r));
    EXPECT_LT(took, milliseconds(3000));
}

TEST(Receive, FoundDevicesAreBoundedAndStrayLinesLimited) {
    start_model();
    auto client = open_client();
    Peer announcer("127.0.0.3");
    constexpr std::uint32_t kAnnounced = kMaxFoundDevices + 25;
    std::atomic<bool> stop{false};
    std::atomic<bool> full{false};
    std::thread flood([&] {
        // Every id in each round (a full socket buffer may drop some), a
        // malformed datagram after each: an id seen again is no new entry, and
        // none of it is an answer. Once the thousand are recorded, only the
        // devices past them, so that a slow receiver still hears them soon.
        while (!stop) {
            const std::uint32_t first = full ? kMaxFoundDevices : 0;
            const std::uint32_t end = full ? kAnnounced : kMaxFoundDevices;
            for (std::uint32_t id = first; id < end && !stop; ++id) {
                announcer.send(encode(bc::UnconfirmedRequest{bc::IAm{bc::ObjectId{8, 100000 + id}, 1024, 3, 5}},
                                      bc::NetworkAddress{7, std::nullopt}));
                announcer.send({0x81, 0x0A, 0x00, 0x05, 0x99});
                if (id % 8 == 0) std::this_thread::sleep_for(milliseconds(1));
            }
        }
    });
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    // Announcements of refused devices are counted each time they come (a round
    // may repeat some before the loop looks). The bound only stops a loop that
    // would never end.
    const auto receive_until = [&](const std::function<bool()>& done) {
        const auto begun = std::chrono::steady_clock::now();
        while (!done() && std::chrono::steady_clock::now() - begun < std::chrono::seconds(60))
            (void)client->receive(ReceiveMode::PropertyValues, milliseconds(100), 1, device_at("127.0.0.2"));
    };
    receive_until([&] { return client->found_recorded() >= kMaxFoundDevices; });
    EXPECT_EQ(client->found_left_out(), 0u);
    full = true;
    receive_until([&] { return client->found_left_out() >= kAnnounced - kMaxFoundDevices; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    flood.join();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(client->found_recorded(), kMaxFoundDevices);
    EXPECT_GE(client->found_left_out(), kAnnounced - kMaxFoundDevices);
    auto found = statra::store_get("/bacnet/status/found");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), kMaxFoundDevices);
    EXPECT_TRUE(found->contains("100000"));

    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[bacnet] 1000 devices found: more new ones are counted, not recorded\n"), 1u);
    // Thousands of datagrams went by; at most 10 a second were printed.
    const auto printed = count("Decoded:");
    EXPECT_GE(printed, 10u);
    EXPECT_LE(printed, kStrayPrintsPerSecond * (static_cast<std::size_t>(seconds) + 1)) << seconds;
    // The count of lines left out is printed with the first line of a later
    // second, so only a loop that went on past the second after the first is
    // sure to show it.
    EXPECT_GE(count("more unexpected datagrams not printed\n"), seconds >= 2.0 ? 1u : 0u) << seconds;
}

TEST(Cycle, SleepsUntilTheNextTurnIsDue) {
    Peer listener("127.0.0.3");  // where the Who-Is goes
    auto idle = open_client();
    const auto now = std::chrono::steady_clock::now();
    idle->on_deadline(now);
    // No device: nothing is due before the next Who-Is.
    ASSERT_TRUE(idle->next_deadline());
    EXPECT_EQ(*idle->next_deadline(), now + std::chrono::seconds(10));
    idle.reset();

    BacnetDevice mute{"mute", 78, 0, std::nullopt, 47808, "127.0.0.5"};
    auto client = open_client({mute, mute});
    client->on_deadline(now);  // the cycle's start: the first device turn 20 ms on
    EXPECT_EQ(*client->next_deadline(), now + milliseconds(20));
    for (int turn = 0; turn < 2; ++turn) {
        const auto before = std::chrono::steady_clock::now();
        client->on_deadline(*client->next_deadline());  // asks for the list, waits 50 ms
        const auto next = *client->next_deadline();
        // The next device 20 ms after the turn, the next cycle 25 ms after the last turn.
        EXPECT_GE(next, before + milliseconds(50 + (turn == 0 ? 20 : 25)));
        EXPECT_LT(next, before + milliseconds(2000));
    }
    EXPECT_EQ(client->invoke_id(), 2);
}

TEST(Cycle, ADeviceTakesItsWaitingWritesInItsOwnTurnInOrderUntilOneGoesUnanswered) {
    start_model();
    Peer listener("127.0.0.3");  // where the Who-Is goes
    Peer device("127.0.0.2");
    ClientOptions o = test_options();
    o.values_timeout = milliseconds(50);
    o.write_timeout = milliseconds(100);
    o.write_retry_sleep = milliseconds(10);
    o.waiting_writes_per_device = 3;
    BacnetDevice answering{"a", 1001, 0, std::nullopt, 47808, "127.0.0.2"};
    BacnetDevice mute{"mute", 78, 0, std::nullopt, 47808, "127.0.0.5"};
    auto client = open_client({answering, mute}, o);
    const auto next_turn = [&client] { client->on_deadline(*client->next_deadline()); };

    device.send(object_list_ack(0, {{8, 1001}, {2, 1}, {5, 1}, {19, 1}}));
    client->on_deadline(std::chrono::steady_clock::now());  // the cycle's Who-Is
    next_turn();  // the device's list
    next_turn();  // the mute device's list, never answered
    ASSERT_EQ(client->invoke_id(), 2);

    WriteQueue& writes = *client->writes();
    const auto push = [&writes](std::size_t entry, std::uint32_t type, const json::Value& v) {
        return writes.push(entry, BacnetWriteRequest{type, 1, *present_value_for(type, v), device_at("127.0.0.2")}).outcome;
    };
    EXPECT_EQ(push(0, 5, true), WriteQueue::Outcome::Queued);
    EXPECT_EQ(push(0, 5, false), WriteQueue::Outcome::Queued);
    EXPECT_EQ(push(0, 2, 30.5), WriteQueue::Outcome::Queued);
    EXPECT_EQ(push(0, 2, 31), WriteQueue::Outcome::Merged);
    EXPECT_EQ(push(0, 19, 4), WriteQueue::Outcome::Queued);

    // Two writes acknowledged, then none: the pulse goes out as both values,
    // the unanswered write is tried twice and the last waits for the next turn.
    device.send(encode(bc::SimpleAck{2, 15}));
    device.send(encode(bc::SimpleAck{2, 15}));
    next_turn();  // the next cycle's Who-Is
    next_turn();  // the device's turn
    EXPECT_EQ(device.written(),
              (std::vector<std::string>{"BinaryValue1=true", "BinaryValue1=false", "AnalogValue1=31.0", "AnalogValue1=31.0"}));
    EXPECT_EQ(writes.waiting(0), 1u);
    auto merged = statra::store_get("/bacnet/status/writesMerged");
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ(*merged, json::Value(1));

    // The mute device's turn takes none of them; the device's next one does.
    next_turn();
    EXPECT_EQ(writes.waiting(0), 1u);
    device.send(encode(bc::SimpleAck{client->invoke_id(), 15}));
    next_turn();
    next_turn();
    EXPECT_EQ(device.written(), (std::vector<std::string>{"MultiStateValue1=4"}));
    EXPECT_EQ(writes.waiting(0), 0u);
}

TEST(Packets, ObjectsListedTwiceAreKeptOnce) {
    using Ids = std::vector<bc::ObjectId>;
    EXPECT_EQ(unique_objects({}), Ids{});
    EXPECT_EQ(unique_objects(Ids(250, bc::ObjectId{2, 1})), (Ids{{2, 1}}));
    EXPECT_EQ(unique_objects({{2, 1}, {5, 1}, {2, 1}, {2, 2}, {5, 1}, {1, 2}, {2, 2}}),
              (Ids{{2, 1}, {5, 1}, {2, 2}, {1, 2}}));
}

TEST(Packets, ValuesOfAReadPropertyMultipleAnswer) {
    bc::ObjectWithResults o;
    o.object_id = bc::ObjectId{3, 1};
    o.property_results = {
        {85, bc::ApplicationDataValue{bc::Enumerated{bc::Enumerated::Kind::Binary, 1}}},
        {77, bc::ApplicationDataValue{bc::CharacterString{"Door"}}},
        {79, bc::ApplicationDataValue{bc::Enumerated{bc::Enumerated::Kind::ObjectType, 3}}},
        {36, bc::ApplicationDataValue{bc::Enumerated{bc::Enumerated::Kind::EventState, 0}}},
        {117, bc::ApplicationDataValue{bc::Enumerated{bc::Enumerated::Kind::Units, 62}}},
        {75, bc::ApplicationDataValue{bc::ObjectId{3, 1}}},
        {111, bc::ApplicationDataValue{bc::BitString{bc::BitString::Kind::Status, {0}, 4}}},
        {104, bc::ApplicationDataValue{std::uint64_t{7}}},
        {500, bc::ApplicationDataValue{std::int64_t{-2}}},
        {1000, bc::ApplicationDataValue{2.5f}},
    };
    auto frame = encode(bc::ComplexAck{3, bc::ReadPropertyMultipleAck{{o}, {}}});
    auto d = bc::bacnet_decode(frame);
    ASSERT_TRUE(d.ok());
    const auto& ack = std::get<bc::ComplexAck>(std::get<bc::ApplicationPdu>(d->npdu->network_message));
    auto values = property_values(std::get<bc::ReadPropertyMultipleAck>(ack.service).buf);
    EXPECT_EQ(values, json::Value::parse(R"({"PresentValue":true,"ObjectName":"Door","ObjectType":"BinaryInput",
        "EventState":"Normal","Units":"DegreesCelsius","ObjectIdentifier":"BinaryInput1","StatusFlags":"TODO!",
        "RelinquishDefault":7,"Reserved":-2,"Unknown":2.5})"));
}

TEST(Settings, DevicesAndTheirAddresses) {
    auto ok = read_devices(json::Value::parse(R"([{"id":"ahu","deviceId":1001,"sourceNetworkNumber":5,
        "sourceAddress":"192.168.1.20","sourcePort":47808,"udpIp":"10.0.0.2","extra":1},
        {"id":"local","deviceId":7,"sourceNetworkNumber":0,"sourcePort":0}])"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    ASSERT_EQ(ok->size(), 2u);
    auto a = address_of((*ok)[0]);
    EXPECT_EQ(a.network, 5);
    EXPECT_EQ(*a.source_address, (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
    EXPECT_FALSE(address_of((*ok)[1]).udp_ip);

    auto missing = read_devices(json::Value::parse(R"([{"id":"x","deviceId":1,"sourcePort":0}])"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "missing field `sourceNetworkNumber`");
    auto not_a_record = read_devices(json::Value::parse("[1]"));
    ASSERT_FALSE(not_a_record.ok());
    EXPECT_EQ(not_a_record.error(), "invalid type: integer `1`, expected struct BacnetDevice");
    EXPECT_FALSE(read_devices(json::Value::parse(R"({"id":"x"})")).ok());
    EXPECT_FALSE(read_devices(json::Value::parse(
                                  R"([{"id":"x","deviceId":1,"sourceNetworkNumber":0,"sourcePort":0,"udpIp":"1.2.3"}])"))
                     .ok());
}

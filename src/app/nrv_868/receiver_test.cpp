// The receiver thread against a simulated sender on a pseudo-terminal, reached
// through a symbolic link the test re-points when the port comes back.
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <mutex>

#include <gtest/gtest.h>

#include <statra/store.hpp>

#include "device_env/device_env_production.hpp"
#include "nrv_868/packet.hpp"
#include "nrv_868/receiver.hpp"

namespace tavik::nrv868 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::vector<uint8_t> packet(uint8_t rssi, uint32_t address, uint8_t id, std::vector<uint8_t> records) {
    std::vector<uint8_t> p = {0x02, rssi, 0, 0, 0x56, 0xFF, 0xFF, 0xFF, static_cast<uint8_t>(address >> 16),
                              static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), id, 0, 0};
    p.insert(p.end(), records.begin(), records.end());
    const uint32_t crc = crc32_jamcrc(p);
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(crc >> s));
    return p;
}

struct Sender {
    int master = -1, slave = -1;
    std::string path;
    Sender() {
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path = name;
    }
    ~Sender() { close(); }
    void close() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        master = slave = -1;
    }
    void send(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

json get(const std::string& path) {
    auto v = statra::store_get(path);
    return v ? *v : json("absent");
}

// Sends the packet every 150 ms (the receiver may not have opened the port yet,
// and opening discards what was pending) until the model shows the id, for as
// long as a loaded machine may need.
bool deliver(const Sender& s, const std::vector<uint8_t>& p, uint32_t address) {
    const std::string path = "/nrv868/status/" + std::to_string(address) + "/packet_id";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        s.send(p);
        for (int k = 0; k < 15; ++k) {
            if (statra::same_value(get(path), json(p[11]))) return true;
            std::this_thread::sleep_for(10ms);
        }
    }
    return false;
}

// The console lines of the receivers, kept for the test and printed as usual.
struct Printed {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::size_t count(std::string_view needle) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }
    // Until a line holds `needle`, for as long as a loaded machine may need.
    bool wait_for(std::string_view needle) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (count(needle) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

DeviceEnv recording_env(const std::shared_ptr<Printed>& printed) {
    DeviceEnv env = production_device_env(statra::ChangeOrigin::automation(), LogSource::Rules);
    env.print = [printed, print = env.print](std::string_view line) {
        {
            std::lock_guard lock(printed->mutex);
            printed->lines.emplace_back(line);
        }
        print(line);
    };
    return env;
}

class Receiver : public ::testing::Test {
public:
    static void SetUpTestSuite() { ASSERT_TRUE(statra::start(json::object()).ok()); }
    void SetUp() override {
        link = std::filesystem::temp_directory_path() / ("nrv868-" + std::to_string(::getpid()));
        std::filesystem::remove(link);
        (void)statra::store_set("", json{{"nrv868", nullptr}}, false, statra::ChangeOrigin::system());
    }
    void TearDown() override {
        receivers.reset();  // ends their threads
        std::filesystem::remove(link);
    }
    void start(const json& conf, std::size_t max_senders = kMaxSenders) {
        (void)statra::store_set("/nrv868/conf", conf, false, statra::ChangeOrigin::system());
        ReceiverOptions options;
        options.max_senders = max_senders;
        options.replaced_report_every = 1h;  // a slow run reports once too
        options.timings = {30, 200ms};
        receivers = nrv868_start(env, options);
    }
    std::string link;
    std::shared_ptr<Printed> printed = std::make_shared<Printed>();
    DeviceEnv env = recording_env(printed);
    std::unique_ptr<Receivers> receivers;
};

TEST_F(Receiver, SettingsThatStartNothing) {
    receivers = nrv868_start(env, ReceiverOptions{});  // "/nrv868/conf" absent
    EXPECT_EQ(receivers->running(), 0u);
    for (const char* conf : {R"({"port": "/dev/ttyS1"})", R"([{"name": "x"}])", R"([{"port": 5}])", R"([[]])",
                             R"([])"}) {
        start(json::parse(conf));
        EXPECT_EQ(receivers->running(), 0u) << conf;
    }
    start(json::parse(R"([["/nonexistent/a"], {"port": "/nonexistent/b", "other": 1}])"));
    EXPECT_EQ(receivers->running(), 2u);
}

TEST_F(Receiver, PacketsGarbageAndAVanishingPort) {
    auto sender = std::make_unique<Sender>();
    std::filesystem::create_symlink(sender->path, link);
    start(json::array({json{{"port", link}}}));

    auto first = packet(71, 0x012345, 7, {0x20, 0x00, 0xFF, 0x38, 0x10, 0xFF, 0x02, 0x01, 0x17});
    ASSERT_TRUE(deliver(*sender, first, 0x012345));
    const std::string at = "/nrv868/status/74565";
    EXPECT_EQ(get(at + "/temperature"), -2.0);
    EXPECT_EQ(get(at + "/batteryVoltage"), 7.5);
    EXPECT_EQ(get(at + "/rssi"), -71.0);
    EXPECT_EQ(get(at + "/signal"), "weak");
    EXPECT_TRUE(get(at + "/updated").is_number_unsigned());

    // Garbage, a bad CRC, a truncated packet and a burst longer than the buffer
    // are dropped; each is followed by a pause that ends it.
    auto bad_crc = packet(40, 9, 1, {});
    bad_crc.back() ^= 1;
    auto truncated = packet(40, 9, 2, {0x30, 0x00, 0x0C, 0xE4});
    truncated.resize(truncated.size() - 3);
    std::vector<uint8_t> garbage(40, 0x55);
    std::vector<uint8_t> burst;
    while (burst.size() < 700) {
        auto p = packet(40, 9, 3, {});
        burst.insert(burst.end(), p.begin(), p.end());
    }
    // The burst loses its first buffer-full; the rest is framed on its own.
    const std::vector<uint8_t> burst_rest(burst.begin() + kBufferSize, burst.end());
    for (const auto* bytes : {&garbage, &bad_crc, &truncated, &burst}) {
        sender->send(*bytes);
        ASSERT_TRUE(printed->wait_for(hex_dump(bytes == &burst ? burst_rest : *bytes)));
    }
    EXPECT_EQ(printed->count("Receive buffer full"), 1u);
    // Between packets the receiver sleeps on its port. Nothing counts time on an
    // idle port, so only real time shows that no polling wake-up comes.
    const auto wakes = receivers->wakes();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(receivers->wakes() - wakes, 1u);

    // The second packet of the sender replaces every key: what it lacks is gone.
    auto second = packet(20, 0x012345, 8, {0x30, 0x00, 0x0C, 0xE4});
    ASSERT_TRUE(deliver(*sender, second, 0x012345));
    EXPECT_EQ(get(at + "/temperature"), "absent");
    EXPECT_NEAR(get(at + "/voltage").get<double>(), 3.3, 1e-6);
    EXPECT_EQ(get(at + "/signal"), "excellent");
    EXPECT_EQ(get("/nrv868/status/9"), "absent");

    // The port goes away: read error, back-off, failed opens, then it comes back.
    // The link goes first: a pseudo-terminal's number is free for another
    // process's the moment it closes, and the link would then open that one.
    std::filesystem::remove(link);
    sender->close();
    ASSERT_TRUE(printed->wait_for("[nrv868] Failed to open serial port:" + link + " due to: "));
    auto again = std::make_unique<Sender>();
    std::filesystem::create_symlink(again->path, link);
    ASSERT_TRUE(deliver(*again, packet(30, 0x000010, 9, {}), 0x10));
}

TEST(Nrv868Senders, PastTheBoundTheSenderHeardLongestAgoMakesRoom) {
    SenderTable table(kMaxSenders, 60s);
    const WorkerInstant start{};
    for (uint32_t a = 0; a < kMaxSenders; ++a) ASSERT_FALSE(table.hear(a, start).replaced) << a;
    EXPECT_FALSE(table.hear(0, start).replaced);  // heard again: now the latest of all
    // 44 new senders, one every 2 s: they replace senders 1-44 in the order
    // they were heard, and are reported at most once a minute.
    std::vector<uint32_t> forgotten;
    std::vector<uint64_t> reported;
    for (uint32_t n = 0; n < 44; ++n) {
        const auto heard = table.hear(1000 + n, start + std::chrono::seconds(2 * n));
        ASSERT_TRUE(heard.replaced) << n;
        forgotten.push_back(*heard.replaced);
        if (heard.report) reported.push_back(heard.replaced_total);
    }
    std::vector<uint32_t> oldest(44);
    std::iota(oldest.begin(), oldest.end(), 1u);
    EXPECT_EQ(forgotten, oldest);
    EXPECT_EQ(reported, (std::vector<uint64_t>{1, 31}));
    // The newest and the one heard again stay; a forgotten one comes back in
    // place of the oldest left.
    EXPECT_FALSE(table.hear(1043, start).replaced);
    EXPECT_FALSE(table.hear(0, start).replaced);
    EXPECT_EQ(table.hear(1, start).replaced, 45u);
}

TEST_F(Receiver, ANewSenderPastTheBoundReplacesTheOneHeardLongestAgo) {
    auto sender = std::make_unique<Sender>();
    std::filesystem::create_symlink(sender->path, link);
    start(json::array({json{{"port", link}}}), 2);
    ASSERT_TRUE(deliver(*sender, packet(40, 1, 1, {}), 1));
    ASSERT_TRUE(deliver(*sender, packet(40, 2, 1, {}), 2));
    ASSERT_TRUE(deliver(*sender, packet(40, 1, 2, {}), 1));  // sender 2 is now heard longest ago
    ASSERT_TRUE(deliver(*sender, packet(40, 3, 1, {}), 3));
    EXPECT_EQ(get("/nrv868/status/2"), "absent");
    EXPECT_EQ(get("/nrv868/status/1/packet_id"), 2);
    ASSERT_TRUE(deliver(*sender, packet(40, 4, 1, {}), 4));
    EXPECT_EQ(get("/nrv868/status/1"), "absent");
    EXPECT_EQ(get("/nrv868/status").size(), 2u);
    EXPECT_EQ(printed->count("[nrv868] Sender 3 replaces sender 2, heard longest ago: 2 senders are published (1 "
                             "replaced so far)\n"),
              1u);
    EXPECT_EQ(printed->count("replaces sender"), 1u);  // the second within the hour is not reported
}

}  // namespace
}  // namespace tavik::nrv868

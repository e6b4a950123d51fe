#include <gtest/gtest.h>

#include "common/fake_device_env.hpp"

#include <thread>

using namespace tavik;

namespace {
// What a subsystem does with the environment it is given, by value.
void publish_once(DeviceEnv env) {
    auto conf = env.get("/x/conf");
    env.set("/x/status", conf ? (*conf)["v"] : nlohmann::json(nullptr), true);
    env.print("[x] done\n");
    env.log("x failed", std::nullopt);
    env.log("x failed", "because");
}
}  // namespace

TEST(FakeDeviceEnv, ServesGetsAndRecordsSetsLinesAndRecords) {
    FakeDeviceEnv fake;
    fake.model["/x/conf"] = {{"v", 3}};
    publish_once(fake.env());
    ASSERT_EQ(fake.sets.size(), 1u);
    EXPECT_EQ(fake.sets[0].path, "/x/status");
    EXPECT_EQ(fake.sets[0].value, 3);
    EXPECT_TRUE(fake.sets[0].force);
    EXPECT_EQ(fake.printed, std::vector<std::string>{"[x] done\n"});
    ASSERT_EQ(fake.logs.size(), 2u);
    EXPECT_EQ(fake.logs[0].detail, std::nullopt);
    EXPECT_EQ(fake.logs[1].detail, "because");
    // Unknown paths cannot be read; sets reach the map only when asked to.
    EXPECT_FALSE(fake.env().get("/x/status"));
    fake.apply_sets = true;
    fake.env().set("/x/status", 4, false);
    EXPECT_EQ(fake.env().get("/x/status"), 4);
    EXPECT_EQ(fake.last_set("/x/status"), 4);
}

TEST(FakeDeviceEnv, PausesMoveTheClockWithoutWaiting) {
    using namespace std::chrono_literals;
    FakeDeviceEnv fake;
    const DeviceEnv env = fake.env();
    const auto t0 = fake.clock;
    env.sleep_until(t0 + 5ms, {});
    env.sleep_until(t0, {});  // already past: no time passes
    bool woken = false;
    env.sleep_until(t0 + 2s, [&](DeviceEnv::Instant) { woken = true; });
    EXPECT_EQ(fake.clock, t0 + 2s);
    EXPECT_EQ(fake.sleeps, (std::vector<DeviceEnv::Instant::duration>{5ms, 0ms}));
    EXPECT_EQ(fake.waits, 1);
    EXPECT_FALSE(woken);
}

TEST(FakeDeviceEnv, WaitsForWhatAnotherThreadRecords) {
    using namespace std::chrono_literals;
    FakeDeviceEnv fake;
    const DeviceEnv env = fake.env();
    constexpr std::size_t kWrites = 500;
    std::thread device([&] {
        for (std::size_t i = 0; i < kWrites; ++i) {
            env.print("[x] line\n");
            env.set("/x/status", i, false);
        }
    });
    auto set_count = [&] { return fake.locked([&] { return fake.sets.size(); }); };
    EXPECT_TRUE(fake.wait_until([&] { return set_count() == kWrites; }));
    device.join();
    EXPECT_EQ(fake.locked([&] { return fake.printed.size(); }), kWrites);
    EXPECT_EQ(fake.last_set("/x/status"), kWrites - 1);
    // What never comes ends the wait at its limit.
    EXPECT_FALSE(fake.wait_until([&] { return set_count() > kWrites; }, 1ms));
}

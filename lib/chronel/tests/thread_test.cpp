// The running timer thread on the real clock: it sleeps while nothing is due,
// wakes for a timer added ahead of the tick it sleeps toward, and keeps the
// 11 ms grid. One process-wide thread, so the tests share it and work relative
// to the clock they find. Waits are bounded and short; the bounds on time are
// loose, the ones on the clock exact.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chronel/chronel.hpp"

namespace chronel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The voluntary context switches of this process's "chronel" thread.
std::optional<long> chronel_switches() {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return std::nullopt;
    std::optional<long> out;
    while (dirent* e = ::readdir(dir)) {
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "chronel") continue;
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line)) {
            const std::string key = "voluntary_ctxt_switches:";
            if (line.compare(0, key.size(), key) == 0) out = std::stol(line.substr(key.size()));
        }
    }
    ::closedir(dir);
    return out;
}

// Records firings with the clock each one saw.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<TimerId, std::uint64_t>> fired;

    TimerCallback callback() {
        return [this](TimerId id, const TimerContext&) {
            std::lock_guard lock(mu);
            fired.emplace_back(id, clock_ms());
            cv.notify_all();
        };
    }
    bool wait_count(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return fired.size() >= n; });
    }
    std::vector<std::pair<TimerId, std::uint64_t>> snapshot() {
        std::lock_guard lock(mu);
        return fired;
    }
};

// The first tick's clock at or after `deadline` that is also after `added`.
std::uint64_t tick_for(std::uint64_t deadline, std::uint64_t added) {
    const std::uint64_t at = std::max(deadline, added + 1);
    return (at + kTickMs - 1) / kTickMs * kTickMs;
}

class ChronelThread : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(start().ok());
        // Past the first tick, 250 ms after the start.
        const auto end = Clock::now() + 5s;
        while (clock_ms() == 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
        ASSERT_GT(clock_ms(), 0u);
    }
};

TEST_F(ChronelThread, SleepsWhileNothingIsDueAndTheClockKeepsTheGrid) {
    const std::uint64_t before = clock_ms();
    const auto t0 = Clock::now();
    const auto switches0 = chronel_switches();
    ASSERT_TRUE(switches0.has_value());
    std::this_thread::sleep_for(440ms);  // 40 ticks
    const auto switches1 = chronel_switches();
    const std::uint64_t after = clock_ms();
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // A thread woken by every tick switches about 40 times here.
    EXPECT_LE(*switches1 - *switches0, 2);
    // The clock a reader sees moves on the 11 ms grid with real time.
    EXPECT_EQ(before % kTickMs, 0u);
    EXPECT_EQ(after % kTickMs, 0u);
    EXPECT_GE(after - before + kTickMs, 440u);
    EXPECT_LE(after - before, static_cast<std::uint64_t>(real) + kTickMs);
}

TEST_F(ChronelThread, TimerAddedWhileTheThreadSleepsFarAheadFiresOnItsTick) {
    Recorder rec;
    const TimerId far = add_timer(60'000, false, rec.callback());
    std::this_thread::sleep_for(30ms);  // the thread now sleeps toward the far tick
    const std::uint64_t added = clock_ms();
    const auto t0 = Clock::now();
    const TimerId near = add_timer(100, false, rec.callback());
    ASSERT_TRUE(rec.wait_count(1, 3s));
    const auto waited = Clock::now() - t0;
    const auto fired = rec.snapshot();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].first, near);
    // On the first tick whose clock reached the deadline (give or take a late
    // scheduling of the thread on a loaded machine), not 60 s later.
    EXPECT_GE(fired[0].second, added + 100);
    EXPECT_EQ(fired[0].second % kTickMs, 0u);
    EXPECT_LE(fired[0].second, tick_for(added + 100, added) + 5 * kTickMs);
    EXPECT_GE(waited, 80ms);
    EXPECT_LT(waited, 2s);
    cancel_timer(far);
}

TEST_F(ChronelThread, ZeroDelayAddedFromAnotherThreadFiresOnTheNextTick) {
    // With nothing else in the map, each add wakes the sleeping thread, which must
    // not serve the tick whose clock the add already read.
    for (int i = 0; i < 20; ++i) {
        Recorder rec;
        const std::uint64_t added = clock_ms();
        add_timer(0, false, rec.callback());
        ASSERT_TRUE(rec.wait_count(1, 3s));
        const auto fired = rec.snapshot();
        EXPECT_GT(fired[0].second, added) << i;
        EXPECT_EQ(fired[0].second % kTickMs, 0u);
        // From within the tick just served to two ticks later.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + (i * 7) % 23));
    }
}

TEST_F(ChronelThread, DeadlinesFireInDeadlineThenAddedOrder) {
    Recorder rec;
    const TimerId late = add_timer(200, false, rec.callback());
    const TimerId first = add_timer(60, false, rec.callback());
    const TimerId second = add_timer(60, false, rec.callback());
    const TimerId now = add_timer(0, false, rec.callback());
    ASSERT_TRUE(rec.wait_count(4, 5s));
    const auto fired = rec.snapshot();
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired[0].first, now);
    EXPECT_EQ(fired[1].first, first);
    EXPECT_EQ(fired[2].first, second);
    EXPECT_EQ(fired[3].first, late);
    EXPECT_EQ(fired[1].second, fired[2].second);  // one deadline, one tick
    EXPECT_LT(fired[2].second, fired[3].second);
}

TEST_F(ChronelThread, PeriodicTimerKeepsItsScheduleAndTheThreadSleepsBetween) {
    Recorder rec;
    const std::uint64_t added = clock_ms();
    const auto switches0 = chronel_switches();
    const TimerId id = add_timer(50, true, rec.callback());
    ASSERT_TRUE(rec.wait_count(8, 5s));
    cancel_timer(id);
    const auto switches1 = chronel_switches();
    const auto fired = rec.snapshot();
    for (std::size_t n = 0; n < fired.size(); ++n) {
        // Due at added + 50 (n + 1): no drift, whatever the wake-ups.
        EXPECT_GE(fired[n].second, added + 50 * (n + 1)) << n;
        EXPECT_EQ(fired[n].second % kTickMs, 0u);
    }
    // Woken for its firings (and the add), not for the 37 or so ticks between.
    EXPECT_LE(*switches1 - *switches0, static_cast<long>(fired.size()) + 6);
}

TEST_F(ChronelThread, CallbackAddingATimerOnTheThreadItself) {
    Recorder rec;
    const TimerId outer = add_timer(30, false, [&](TimerId id, const TimerContext&) {
        rec.callback()(id, nullptr);
        add_timer(40, false, rec.callback());
    });
    ASSERT_TRUE(rec.wait_count(2, 5s));
    const auto fired = rec.snapshot();
    EXPECT_EQ(fired[0].first, outer);
    EXPECT_GE(fired[1].second, fired[0].second + 40);
    EXPECT_LE(fired[1].second, tick_for(fired[0].second + 40, fired[0].second) + 5 * kTickMs);
}

}  // namespace
}  // namespace chronel

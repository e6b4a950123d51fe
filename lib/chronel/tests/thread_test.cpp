// The running timer thread on the real clock: it sleeps while nothing is due,
// wakes for a timer added ahead of the tick it sleeps toward, and keeps the
// 11 ms grid. One process-wide thread, so the tests share it and work relative
// to the clock they find. The bounds on the clock are exact; those on real time
// and on the thread's wake-ups run only at native speed (the timing tree).
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/timerfd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <foundation/sanitizers.hpp>

#include "chronel/chronel.hpp"
#include "test_support/thread_switches.hpp"

namespace chronel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Switch counts and latencies say something only where the code runs at native
// speed: under the sanitizers or ARM emulation, and on a machine busy with
// other work, the thread is woken late for reasons of its own.
#if defined(TAVIK_TSAN) || defined(TAVIK_ASAN) || defined(__arm__)
constexpr bool kNativeSpeed = false;
#else
constexpr bool kNativeSpeed = true;
#endif
#define SKIP_UNLESS_NATIVE_SPEED() \
    if (kNativeSpeed) {              \
    } else                           \
        GTEST_SKIP() << "wake-ups and latencies are judged at native speed, in the timing tree"

// Long enough that only a timer that never fires runs into it.
constexpr auto kNeverMs = 20s;

std::optional<long> chronel_switches() { return tavik::test_support::thread_switches("chronel"); }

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
    bool wait_count(std::size_t n, std::chrono::milliseconds limit = kNeverMs) {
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
        // The thread goes on from a clock the tick seam has moved (as in the
        // benchmark): its grid starts there, not at 0.
        process_expirations(1000);
        const std::uint64_t before = clock_ms();
        ASSERT_NO_THROW(start());
        // Past the first tick, 250 ms after the start.
        const auto end = Clock::now() + 5s;
        while (clock_ms() == before && Clock::now() < end) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(clock_ms() % kTickMs, 0u);
        ASSERT_GT(clock_ms(), before);
        ASSERT_LT(clock_ms(), before + 5'000);
    }
};

TEST_F(ChronelThread, TheClockKeepsTheGridWhileNothingIsDue) {
    const std::uint64_t before = clock_ms();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(440ms);  // 40 ticks
    const std::uint64_t after = clock_ms();
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // The clock a reader sees moves on the 11 ms grid with real time.
    EXPECT_EQ(before % kTickMs, 0u);
    EXPECT_EQ(after % kTickMs, 0u);
    EXPECT_GE(after - before + kTickMs, 440u);
    EXPECT_LE(after - before, static_cast<std::uint64_t>(real) + kTickMs);
}

TEST_F(ChronelThread, TheThreadSleepsWhileNothingIsDue) {
    SKIP_UNLESS_NATIVE_SPEED();
    const auto switches0 = chronel_switches();
    ASSERT_TRUE(switches0.has_value());
    std::this_thread::sleep_for(440ms);  // 40 ticks
    const auto switches1 = chronel_switches();
    // A thread woken by every tick switches about 40 times here.
    EXPECT_LE(*switches1 - *switches0, 2);
}

// A timer of 100 ms added while the thread sleeps toward one 60 s ahead.
struct AddedAhead {
    TimerId near = 0;
    std::uint64_t added = 0;  // the clock at the add
    std::vector<std::pair<TimerId, std::uint64_t>> fired;
    Clock::duration waited{};
};
AddedAhead add_ahead_of_a_sleeping_thread() {
    Recorder rec;
    AddedAhead out;
    const TimerId far = add_timer(60'000, false, rec.callback());
    std::this_thread::sleep_for(30ms);  // the thread now sleeps toward the far tick
    out.added = clock_ms();
    const auto t0 = Clock::now();
    out.near = add_timer(100, false, rec.callback());
    (void)rec.wait_count(1);
    out.waited = Clock::now() - t0;
    out.fired = rec.snapshot();
    cancel_timer(far);
    return out;
}

TEST_F(ChronelThread, TimerAddedWhileTheThreadSleepsFarAheadFiresOnItsTick) {
    const AddedAhead a = add_ahead_of_a_sleeping_thread();
    ASSERT_EQ(a.fired.size(), 1u);
    EXPECT_EQ(a.fired[0].first, a.near);
    EXPECT_GE(a.fired[0].second, a.added + 100);
    EXPECT_EQ(a.fired[0].second % kTickMs, 0u);
    EXPECT_GE(a.waited, 80ms);
}

TEST_F(ChronelThread, TimerAddedWhileTheThreadSleepsFarAheadFiresInTime) {
    SKIP_UNLESS_NATIVE_SPEED();
    const AddedAhead a = add_ahead_of_a_sleeping_thread();
    ASSERT_EQ(a.fired.size(), 1u);
    // On the first tick whose clock reached the deadline, give or take a late
    // scheduling of the thread, not 60 s later.
    EXPECT_LE(a.fired[0].second, tick_for(a.added + 100, a.added) + 5 * kTickMs);
    EXPECT_LT(a.waited, 2s);
}

TEST_F(ChronelThread, ZeroDelayAddedFromAnotherThreadFiresOnTheNextTick) {
    // With nothing else in the map, each add wakes the sleeping thread, which must
    // not serve the tick whose clock the add already read.
    for (int i = 0; i < 20; ++i) {
        Recorder rec;
        const std::uint64_t added = clock_ms();
        add_timer(0, false, rec.callback());
        ASSERT_TRUE(rec.wait_count(1));
        const auto fired = rec.snapshot();
        EXPECT_GT(fired[0].second, added) << i;
        EXPECT_EQ(fired[0].second % kTickMs, 0u);
        // From within the tick just served to two ticks later.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + (i * 7) % 23));
    }
}

TEST_F(ChronelThread, DeadlinesFireInDeadlineThenAddedOrder) {
    Recorder rec;
    TimerId late = 0, first = 0, second = 0;  // written before `now` records
    // Added on the timer thread, where the clock stands still during a tick:
    // the two 60 ms timers share one deadline, whatever the other threads do.
    const TimerId now = add_timer(0, false, [&](TimerId id, const TimerContext&) {
        late = add_timer(200, false, rec.callback());
        first = add_timer(60, false, rec.callback());
        second = add_timer(60, false, rec.callback());
        rec.callback()(id, nullptr);
    });
    ASSERT_TRUE(rec.wait_count(4));
    const auto fired = rec.snapshot();
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired[0].first, now);
    EXPECT_EQ(fired[1].first, first);
    EXPECT_EQ(fired[2].first, second);
    EXPECT_EQ(fired[3].first, late);
    EXPECT_EQ(fired[1].second, fired[2].second);  // one deadline, one tick
    EXPECT_LT(fired[2].second, fired[3].second);
}

// Eight firings of a 50 ms periodic timer, and the thread's voluntary switches
// from before the add to after the cancel.
struct PeriodicRun {
    std::uint64_t added = 0;
    std::vector<std::pair<TimerId, std::uint64_t>> fired;
    long switches = 0;
};
PeriodicRun run_periodic() {
    Recorder rec;
    PeriodicRun out;
    out.added = clock_ms();
    const auto switches0 = chronel_switches();
    const TimerId id = add_timer(50, true, rec.callback());
    (void)rec.wait_count(8);
    cancel_timer(id);
    const auto switches1 = chronel_switches();
    out.fired = rec.snapshot();
    if (switches0 && switches1) out.switches = *switches1 - *switches0;
    return out;
}

TEST_F(ChronelThread, PeriodicTimerKeepsItsSchedule) {
    const PeriodicRun run = run_periodic();
    ASSERT_GE(run.fired.size(), 8u);
    for (std::size_t n = 0; n < run.fired.size(); ++n) {
        // Due at added + 50 (n + 1): no drift, whatever the wake-ups.
        EXPECT_GE(run.fired[n].second, run.added + 50 * (n + 1)) << n;
        EXPECT_EQ(run.fired[n].second % kTickMs, 0u);
    }
}

TEST_F(ChronelThread, TheThreadSleepsBetweenPeriodicFirings) {
    SKIP_UNLESS_NATIVE_SPEED();
    ASSERT_TRUE(chronel_switches().has_value());
    const PeriodicRun run = run_periodic();
    ASSERT_GE(run.fired.size(), 8u);
    // Woken for its firings (and the add), not for the 37 or so ticks between.
    EXPECT_LE(run.switches, static_cast<long>(run.fired.size()) + 6);
}

TEST_F(ChronelThread, CallbackAddingATimerOnTheThreadItself) {
    Recorder rec;
    const TimerId outer = add_timer(30, false, [&](TimerId id, const TimerContext&) {
        rec.callback()(id, nullptr);
        add_timer(40, false, rec.callback());
    });
    ASSERT_TRUE(rec.wait_count(2));
    const auto fired = rec.snapshot();
    EXPECT_EQ(fired[0].first, outer);
    EXPECT_GE(fired[1].second, fired[0].second + 40);
    // On the first tick whose clock reached the deadline, unless the thread was
    // scheduled late, which only a native run rules out.
    if (kNativeSpeed) {
        EXPECT_LE(fired[1].second, tick_for(fired[0].second + 40, fired[0].second) + 5 * kTickMs);
    }
}

std::atomic<int> g_refused_arms{0};
int refuse_to_arm(int, int, const ::itimerspec*, ::itimerspec*) {
    g_refused_arms.fetch_add(1);
    errno = EINVAL;
    return -1;
}

// Last: before the thread survived a refused arm, it ended there.
TEST_F(ChronelThread, TimersKeepFiringWhileTheTimerCannotBeArmed) {
    struct Restore {
        ~Restore() { set_arm_call(nullptr); }
    } restore;
    Recorder rec;
    ::testing::internal::CaptureStdout();
    g_refused_arms = 0;
    set_arm_call(refuse_to_arm);
    const std::uint64_t added = clock_ms();
    const TimerId once = add_timer(30, false, rec.callback());  // wakes the sleeping thread
    const TimerId periodic = add_timer(50, true, rec.callback());
    const bool fired_enough = rec.wait_count(5);
    cancel_timer(periodic);
    const int refused = g_refused_arms.load();
    set_arm_call(nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(fired_enough);
    EXPECT_GE(refused, 4);
    const auto fired = rec.snapshot();
    EXPECT_EQ(fired[0].first, once);
    EXPECT_GE(fired[0].second, added + 30);
    for (std::size_t n = 1; n < fired.size(); ++n) {
        EXPECT_EQ(fired[n].first, periodic);
        EXPECT_GE(fired[n].second, added + 50 * n) << n;
        EXPECT_EQ(fired[n].second % kTickMs, 0u);
    }
    const std::string line = "[chronel] Timer error: Invalid argument (os error 22); waiting by time-out\n";
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;  // once for the whole run of refusals
    EXPECT_NE(out.find(line), std::string::npos) << out;

    // Armed again, the descriptor serves as before.
    Recorder after;
    add_timer(0, false, after.callback());
    EXPECT_TRUE(after.wait_count(1));
}

}  // namespace
}  // namespace chronel

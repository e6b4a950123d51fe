// Timers driven through the tick seam: no timer thread, no sleeping. The clock and the
// timer map are process-wide, so every test works relative to the clock it finds and
// cancels what it leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "chronel/chronel.hpp"

namespace chronel {
namespace {

// Fired (id, clock) pairs in order.
struct Fired {
    std::vector<TimerId> ids;
    std::vector<std::uint64_t> clocks;
    TimerCallback callback() {
        return [this](TimerId id, const TimerContext&) {
            ids.push_back(id);
            clocks.push_back(clock_ms());
        };
    }
};

TEST(Chronel, ZeroAndOneMillisecondFireOnNextTick) {
    Fired fired;
    const TimerId a = add_timer(0, false, fired.callback());
    process_expirations(1);
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{a}));
    const TimerId b = add_timer(1, false, fired.callback());
    EXPECT_EQ(b, a + 1);
    process_expirations(1);
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{a, b}));
    process_expirations(5);
    EXPECT_EQ(fired.ids.size(), 2u);  // one-shot
}

TEST(Chronel, OrderIsDeadlineThenAdded) {
    Fired fired;
    const TimerId late = add_timer(30, false, fired.callback());
    const TimerId first = add_timer(10, false, fired.callback());
    const TimerId second = add_timer(10, false, fired.callback());
    const TimerId middle = add_timer(20, false, fired.callback());
    // All three deadlines are overdue after one long tick; they fire on three
    // consecutive ticks, one deadline (with all its timers) per tick.
    process_expirations(3);
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{first, second}));
    process_expirations(1);
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{first, second, middle}));
    process_expirations(1);
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{first, second, middle, late}));
    process_expirations(1);
    EXPECT_EQ(fired.ids.size(), 4u);
}

TEST(Chronel, PeriodicKeepsItsScheduleWhateverTheTicks) {
    Fired fired;
    const std::uint64_t start = clock_ms();
    const TimerId id = add_timer(100, true, fired.callback());
    const auto due_by_now = [&] { return (clock_ms() - start) / 100; };
    for (std::uint64_t n : {1, 4, 5, 1, 30, 2, 9, 1, 1, 100}) {
        const std::size_t before = fired.ids.size();
        process_expirations(n);
        // A long tick leaves a backlog: one deadline per tick.
        EXPECT_EQ(fired.ids.size(), std::min<std::size_t>(before + 1, due_by_now())) << "after " << n;
    }
    // Single ticks work the backlog off; then one firing per 100 ms passed, no drift.
    for (int i = 0; i < 50 && fired.ids.size() < due_by_now(); ++i) process_expirations(1);
    EXPECT_EQ(fired.ids.size(), due_by_now());
    for (std::size_t k = 0; k < fired.clocks.size(); ++k) EXPECT_GE(fired.clocks[k], start + 100 * (k + 1));
    cancel_timer(id);
    const std::size_t at_cancel = fired.ids.size();
    process_expirations(20);
    EXPECT_EQ(fired.ids.size(), at_cancel);
}

TEST(Chronel, PeriodShorterThanTickFiresOncePerTick) {
    // A pulse emitter's 10 ms over one second of clock: one firing per 11 ms tick,
    // 91 rather than 100, its deadlines falling behind the clock.
    Fired fired;
    const std::uint64_t start = clock_ms();
    const TimerId id = add_timer(10, true, fired.callback());
    for (int i = 0; i < 91; ++i) process_expirations(1);
    EXPECT_EQ(clock_ms() - start, 1001u);
    EXPECT_EQ(fired.ids.size(), 91u);
    cancel_timer(id);
}

TEST(Chronel, PeriodZeroFiresOncePerTick) {
    Fired fired;
    const TimerId id = add_timer(0, true, fired.callback());
    process_expirations(1);
    process_expirations(0);
    process_expirations(7);
    EXPECT_EQ(fired.ids.size(), 3u);
    // It does not hold back the deadlines that come due after it.
    const TimerId later = add_timer(11, false, fired.callback());
    process_expirations(1);
    process_expirations(1);
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{id, id, id, id, later, id}));
    cancel_timer(id);
    process_expirations(1);
    EXPECT_EQ(fired.ids.size(), 6u);
}

TEST(Chronel, CancelFromOwnCallbackStopsAtOnce) {
    int calls = 0;
    // Period 2 is re-armed before its callback runs; the first firing cancels it.
    add_timer(2, true, [&](TimerId self, const TimerContext&) {
        ++calls;
        cancel_timer(self);
    });
    process_expirations(1);
    process_expirations(1);
    EXPECT_EQ(calls, 1);
}

TEST(Chronel, OneShotTakenByTheTickStaysCancelled) {
    // Both are due in one tick; the first cancels the second, which the tick
    // has already taken out of the map.
    Fired fired;
    TimerId second = 0;
    const TimerId first = add_timer(0, false, [&](TimerId id, const TimerContext&) {
        fired.ids.push_back(id);
        cancel_timer(second);
    });
    second = add_timer(0, false, fired.callback());
    process_expirations(1);
    process_expirations(1);
    EXPECT_EQ(fired.ids, std::vector<TimerId>{first});
}

TEST(Chronel, CancelUnknownOrTwiceChangesNothing) {
    Fired fired;
    const TimerId keep = add_timer(0, false, fired.callback());
    const TimerId drop = add_timer(0, false, fired.callback());
    cancel_timer(drop);
    cancel_timer(drop);
    cancel_timer(std::numeric_limits<TimerId>::max());
    process_expirations(1);
    EXPECT_EQ(fired.ids, std::vector<TimerId>{keep});
}

TEST(Chronel, CallbacksMayAddTimersWhichWaitForTheNextTick) {
    Fired fired;
    TimerId inner = 0;
    const TimerId outer = add_timer(0, false, [&](TimerId id, const TimerContext&) {
        fired.ids.push_back(id);
        inner = add_timer(0, false, fired.callback());
    });
    process_expirations(1);
    EXPECT_EQ(fired.ids, std::vector<TimerId>{outer});
    process_expirations(1);
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{outer, inner}));
}

TEST(Chronel, ContextIsHandedToEveryCall) {
    auto counter = std::make_shared<int>(0);
    const TimerId id = add_timer(
        11, true, [](TimerId, const TimerContext& c) { ++*std::static_pointer_cast<int>(c); }, counter);
    for (int i = 0; i < 3; ++i) process_expirations(1);
    EXPECT_EQ(*counter, 3);
    cancel_timer(id);
}

TEST(Chronel, HugeDelaysSaturateAndNeverFire) {
    Fired fired;
    const TimerId never = add_timer(std::numeric_limits<std::uint64_t>::max(), false, fired.callback());
    const TimerId periodic = add_timer(std::numeric_limits<std::uint64_t>::max() - 1, true, fired.callback());
    process_expirations(1000);
    EXPECT_TRUE(fired.ids.empty());
    cancel_timer(never);
    cancel_timer(periodic);
}

}  // namespace
}  // namespace chronel

// Timers driven through the tick seam: no timer thread, no sleeping. The clock and the
// timer map are process-wide, so every test works relative to the clock it finds and
// cancels what it leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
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

// A callback that fails (short of memory, among others) costs its own firing:
// the timers after it in the tick fire, and it fires again on its next slot.
TEST(Chronel, AFailingCallbackCostsOnlyItsFiring) {
    Fired fired;
    int failures = 0;
    const TimerId failing = add_timer(11, true, [&](TimerId, const TimerContext&) {
        ++failures;
        throw std::bad_alloc();
    });
    const TimerId after = add_timer(11, true, fired.callback());
    ::testing::internal::CaptureStderr();
    process_expirations(1);
    process_expirations(1);
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{after, after}));
    EXPECT_NE(report.find("out of memory"), std::string::npos) << report;
    cancel_timer(failing);
    cancel_timer(after);
}

TEST(Chronel, OrderIsDeadlineThenAdded) {
    Fired fired;
    const TimerId late = add_timer(30, false, fired.callback());
    const TimerId first = add_timer(10, false, fired.callback());
    const TimerId second = add_timer(10, false, fired.callback());
    const TimerId middle = add_timer(20, false, fired.callback());
    // All three deadlines are overdue after one long tick: all fire in it.
    process_expirations(3);
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{first, second, middle, late}));
    EXPECT_EQ(fired.clocks, std::vector<std::uint64_t>(fired.clocks.size(), clock_ms()));
    process_expirations(1);
    EXPECT_EQ(fired.ids.size(), 4u);
    for (TimerId id : {late, first, second, middle}) cancel_timer(id);  // in case some never fired
}

TEST(Chronel, PeriodicKeepsItsScheduleWhateverTheTicks) {
    Fired fired;
    const std::uint64_t start = clock_ms();
    const TimerId id = add_timer(100, true, fired.callback());
    // The slots start + 100, 200, ... that the clock has reached.
    const auto slots_by_now = [&] { return (clock_ms() - start) / 100; };
    std::size_t fired_on_ticks = 0;
    for (std::uint64_t n : {1, 4, 5, 1, 30, 2, 9, 1, 1, 100, 1, 1, 4, 3, 3, 3, 3, 3}) {
        const std::uint64_t slots_before = slots_by_now();
        const std::size_t before = fired.ids.size();
        process_expirations(n);
        // A tick that passes one slot or many fires once: no burst, no backlog
        // for the ticks after it.
        const bool slot_passed = slots_by_now() > slots_before;
        EXPECT_EQ(fired.ids.size(), before + (slot_passed ? 1 : 0)) << "after " << n;
        if (slot_passed) ++fired_on_ticks;
    }
    EXPECT_EQ(fired.ids.size(), fired_on_ticks);
    // No drift: each firing lies in a slot of its own, on the first tick that
    // reached it (a tick is at most 11 ms behind a slot it just passed, unless
    // the tick itself was long).
    for (std::size_t k = 1; k < fired.clocks.size(); ++k) {
        EXPECT_GT((fired.clocks[k] - start) / 100, (fired.clocks[k - 1] - start) / 100) << k;
    }
    // After the long ticks, single ones land within one tick of each slot.
    fired.clocks.clear();
    const std::uint64_t from = slots_by_now();
    for (int i = 0; i < 100; ++i) process_expirations(1);
    EXPECT_EQ(fired.clocks.size(), slots_by_now() - from);
    for (std::size_t k = 0; k < fired.clocks.size(); ++k) {
        const std::uint64_t slot = start + 100 * (from + k + 1);
        EXPECT_GE(fired.clocks[k], slot) << k;
        EXPECT_LT(fired.clocks[k], slot + kTickMs) << k;
    }
    cancel_timer(id);
    const std::size_t at_cancel = fired.ids.size();
    process_expirations(20);
    EXPECT_EQ(fired.ids.size(), at_cancel);
}

TEST(Chronel, PeriodShorterThanTickFiresOncePerTick) {
    // A pulse emitter's 10 ms over one second of clock: one firing per 11 ms tick,
    // 91 rather than 100, and a long tick fires it once too.
    Fired fired;
    const std::uint64_t start = clock_ms();
    const TimerId id = add_timer(10, true, fired.callback());
    for (int i = 0; i < 91; ++i) process_expirations(1);
    EXPECT_EQ(clock_ms() - start, 1001u);
    EXPECT_EQ(fired.ids.size(), 91u);
    process_expirations(50);
    EXPECT_EQ(fired.ids.size(), 92u);
    process_expirations(1);
    EXPECT_EQ(fired.ids.size(), 93u);
    cancel_timer(id);
}

// A timer that is due on every tick beside a 1000 ms periodic timer and 300 ms
// one-shots, over 30 s of single ticks: each of the others fires on the first
// tick that reaches its deadline, as if the fast one were not there.
TEST(Chronel, ATimerDueEveryTickHoldsBackNoOther) {
    Fired fast;
    Fired second;
    Fired once;
    const std::uint64_t start = clock_ms();
    const TimerId fast_id = add_timer(10, true, fast.callback());
    const TimerId second_id = add_timer(1000, true, second.callback());
    std::vector<std::uint64_t> once_due;
    std::vector<TimerId> once_ids;
    std::uint64_t ticks = 0;
    while (clock_ms() - start < 30'500) {
        if (once.ids.size() == once_due.size() && clock_ms() - start >= 1'000 * (once_due.size() + 1)) {
            once_due.push_back(clock_ms() + 300);
            once_ids.push_back(add_timer(300, false, once.callback()));
        }
        process_expirations(1);
        ++ticks;
    }
    EXPECT_EQ(fast.ids.size(), ticks);
    EXPECT_EQ(second.clocks.size(), 30u);
    for (std::size_t n = 0; n < second.clocks.size(); ++n) {
        EXPECT_GE(second.clocks[n], start + 1000 * (n + 1)) << n;
        EXPECT_LT(second.clocks[n], start + 1000 * (n + 1) + kTickMs) << n;
    }
    EXPECT_GE(once.clocks.size(), 20u);
    for (std::size_t n = 0; n < once.clocks.size(); ++n) {
        EXPECT_GE(once.clocks[n], once_due[n]) << n;
        EXPECT_LT(once.clocks[n], once_due[n] + kTickMs) << n;
    }
    cancel_timer(fast_id);
    cancel_timer(second_id);
    for (TimerId id : once_ids) cancel_timer(id);  // in case some never fired
}

// A long tick (a long callback before it, or a thread woken late) fires every
// overdue timer once, in deadline order, and each periodic one goes on from the
// first slot of its own schedule after the clock.
TEST(Chronel, ALongTickFiresEachOverdueTimerOnce) {
    Fired fired;
    const std::uint64_t start = clock_ms();
    const TimerId p30 = add_timer(30, true, fired.callback());
    const TimerId p100 = add_timer(100, true, fired.callback());
    const TimerId once = add_timer(200, false, fired.callback());
    process_expirations(50);  // 550 ms: 18 slots of p30 and 5 of p100 passed
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{p30, p100, once}));
    fired.ids.clear();
    // Next slots: p30 at 570, p100 at 600.
    process_expirations(1);  // 561
    EXPECT_TRUE(fired.ids.empty());
    process_expirations(1);  // 572
    EXPECT_EQ(fired.ids, std::vector<TimerId>{p30});
    // Both at 600; p100 went there first.
    process_expirations(3);  // 605
    EXPECT_EQ(fired.ids, (std::vector<TimerId>{p30, p100, p30}));
    EXPECT_EQ(clock_ms() - start, 605u);
    cancel_timer(p30);
    cancel_timer(p100);
    cancel_timer(once);
}

TEST(Chronel, PeriodZeroFiresOncePerTick) {
    Fired fired;
    const TimerId id = add_timer(0, true, fired.callback());
    process_expirations(1);
    process_expirations(0);
    process_expirations(7);
    EXPECT_EQ(fired.ids.size(), 3u);
    // It does not hold back the deadlines that come due after it, nor fire twice
    // in their tick.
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

// Timers added and cancelled from many threads and from callbacks while another thread
// ticks. Run under ThreadSanitizer by CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "chronel/chronel.hpp"

namespace chronel {
namespace {

TEST(ChronelConcurrency, AddCancelAndTickTogether) {
    constexpr int kThreads = 4;
    constexpr int kTimers = 300;
    std::vector<std::unique_ptr<std::atomic<int>>> fired(kThreads * kTimers);
    for (auto& f : fired) f = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> adding{true};
    std::atomic<int> periodic_calls{0};

    std::thread ticker([&] {
        for (int i = 0; i < 100000 && adding.load(); ++i) process_expirations(1);
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t) {
        adders.emplace_back([&, t] {
            for (int i = 0; i < kTimers; ++i) {
                std::atomic<int>* slot = fired[static_cast<std::size_t>(t * kTimers + i)].get();
                add_timer(static_cast<std::uint64_t>(i % 40), false,
                          [slot](TimerId, const TimerContext&) { slot->fetch_add(1); });
                // A periodic timer that cancels itself after a few calls from its callback,
                // and one cancelled from here.
                if (i % 10 == 0) {
                    auto left = std::make_shared<std::atomic<int>>(3);
                    add_timer(1, true, [&periodic_calls, left](TimerId self, const TimerContext&) {
                        periodic_calls.fetch_add(1);
                        if (left->fetch_sub(1) == 1) cancel_timer(self);
                    });
                    cancel_timer(add_timer(5, true, [](TimerId, const TimerContext&) {}));
                }
            }
        });
    }
    for (auto& a : adders) a.join();
    adding = false;
    ticker.join();
    // Each tick serves everything due, however far the ticker got while the
    // timers came: the longest delay (39 ms) is reached within four ticks, and
    // the self-cancelling periodic timers fire once per tick, three times.
    constexpr int kPeriodicTimers = kThreads * (kTimers / 10);
    constexpr int kTicksToDrain = 4;
    for (int i = 0; i < kTicksToDrain; ++i) process_expirations(1);
    for (std::size_t i = 0; i < fired.size(); ++i) ASSERT_EQ(fired[i]->load(), 1) << i;
    EXPECT_EQ(periodic_calls.load(), kPeriodicTimers * 3);
}

TEST(ChronelConcurrency, CancelFromAnotherThreadWaitsForTheRunningCallback) {
    std::atomic<bool> started{false};
    std::atomic<bool> cancelling{false};
    std::atomic<bool> finished{false};
    const TimerId id = add_timer(0, false, [&](TimerId, const TimerContext&) {
        started = true;
        while (!cancelling.load()) std::this_thread::yield();
        // Widens the window in which a cancel that does not wait would return.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
    });
    std::thread ticker([] { process_expirations(1); });
    while (!started.load()) std::this_thread::yield();
    bool finished_at_return = false;
    std::thread canceller([&] {
        cancelling = true;
        cancel_timer(id);
        finished_at_return = finished.load();
    });
    canceller.join();
    ticker.join();
    EXPECT_TRUE(finished_at_return);
}

}  // namespace
}  // namespace chronel

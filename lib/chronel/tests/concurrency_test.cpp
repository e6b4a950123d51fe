// Timers added and cancelled from many threads and from callbacks while another thread
// ticks. Run under ThreadSanitizer by CI.
#include <gtest/gtest.h>

#include <atomic>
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
    // Whatever is left is due within 40 ms.
    process_expirations(10);
    process_expirations(1);
    for (std::size_t i = 0; i < fired.size(); ++i) ASSERT_EQ(fired[i]->load(), 1) << i;
    EXPECT_EQ(periodic_calls.load(), kThreads * (kTimers / 10) * 3);
}

}  // namespace
}  // namespace chronel

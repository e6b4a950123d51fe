#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/channel.hpp"
#include "foundation/permit_gate.hpp"

using namespace tavik;

TEST(BoundedQueue, ProducersWaitForRoomAndNothingIsLost) {
    constexpr int kProducers = 4, kEach = 5000;
    BoundedQueue<int> q(3);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.push(p * kEach + i));
        });
    std::vector<int> last(kProducers, -1);
    long long sum = 0;
    for (int n = 0; n < kProducers * kEach; ++n) {
        auto v = q.pop();
        ASSERT_TRUE(v);
        EXPECT_LE(q.size(), 3u);
        const int p = *v / kEach;
        EXPECT_GT(*v, last[p]);  // each producer's items in its order
        last[p] = *v;
        sum += *v;
    }
    for (auto& t : producers) t.join();
    const long long total = kProducers * kEach;
    EXPECT_EQ(sum, total * (total - 1) / 2);
}

TEST(BoundedQueue, ClosingWakesEveryWaiter) {
    BoundedQueue<int> full(1);
    ASSERT_EQ(full.try_push(0), PushResult::Queued);
    std::thread blocked_sender([&] { EXPECT_FALSE(full.push(1)); });
    BoundedQueue<int> empty;
    std::thread blocked_receiver([&] { EXPECT_EQ(empty.pop(), std::nullopt); });
    full.close_receiving();
    empty.close_sending();
    blocked_sender.join();
    blocked_receiver.join();
}

TEST(BoundedQueue, WaitUntilWakesOnPushOrDeadlineAndLeavesTheItem) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    BoundedQueue<int> q;
    // Nothing comes: the deadline ends the wait.
    const auto t0 = Clock::now();
    EXPECT_FALSE(q.wait_until(t0 + 30ms));
    EXPECT_GE(Clock::now() - t0, 30ms);
    // A push from another thread ends a far wait at once; the item stays queued.
    std::thread sender([&] {
        // Lets the far wait begin first (the queue counts no waiters); a push
        // that comes before it passes all the same.
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(q.try_push(7), PushResult::Queued);
    });
    const auto t1 = Clock::now();
    EXPECT_TRUE(q.wait_until(t1 + 60s));
    EXPECT_LT(Clock::now() - t1, 30s);
    sender.join();
    EXPECT_TRUE(q.wait_until(Clock::now()));  // already there: no wait
    EXPECT_EQ(q.try_pop(), 7);
    // Closing the sending side ends the wait with nothing queued.
    std::thread closer([&] { q.close_sending(); });
    EXPECT_FALSE(q.wait_until(Clock::now() + 60s));
    closer.join();
}

TEST(OneShot, ReplyFromAnotherThread) {
    for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = OneShot<int>::make();
        std::thread t([s = std::move(tx), i]() mutable {
            if (i % 2) s.send(i);  // even rounds drop the sender unsent
        });
        auto v = rx.receive();
        t.join();
        if (i % 2) EXPECT_EQ(v, i);
        else EXPECT_EQ(v, std::nullopt);
    }
}

TEST(OneShot, TimedWaitWokenFromAnotherThread) {
    // The sender sends or goes before or during the wait; no wait lasts its minute.
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = OneShot<int>::make();
        std::thread t([s = std::move(tx), i]() mutable {
            if (i % 2) s.send(i);
        });
        EXPECT_TRUE(rx.wait_for(60s));
        t.join();
        if (i % 2) EXPECT_EQ(rx.receive(), i);
        else EXPECT_EQ(rx.receive(), std::nullopt);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(PermitGate, NeverMoreHoldersThanPermits) {
    PermitGate gate(3);
    std::atomic<int> holders{0}, peak{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                auto p = gate.try_acquire();
                if (!p) continue;
                int now = holders.fetch_add(1) + 1;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                holders.fetch_sub(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(peak.load(), 3);
    EXPECT_EQ(gate.available(), 3u);
}


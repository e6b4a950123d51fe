// Many threads writing, subscribing and reading at once. Bounded in count; run under
// ThreadSanitizer by CI.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "statra/store.hpp"

namespace statra {
namespace {

constexpr int kWriters = 6;
// A multiple of 50, so the last write of a writer also sends one to /shared.
constexpr int kWrites = 300;
constexpr int kLateSubscriptions = 40;

// One for each writer's path. The callback updates it on the dispatcher while a writer thread
// reads last, hence the atomics.
struct Watch {
    std::atomic<unsigned> last{0};
    std::atomic<int> calls{0};
    std::atomic<int> out_of_order{0};
};

TEST(Stress, WritersSubscribersAndReadersTogether) {
    std::atomic<std::size_t> sink_bytes{0};
    ASSERT_TRUE(start(Value::object(), Options{[&](std::string_view lines) { sink_bytes += lines.size(); }, {}}).ok());

    // The callbacks keep raw pointers to these, so each Watch has its own allocation that stays
    // put when the vector grows.
    std::vector<std::unique_ptr<Watch>> watches;
    for (int w = 0; w < kWriters; ++w) {
        watches.push_back(std::make_unique<Watch>());
        Watch* watch = watches.back().get();
        const std::string path = "/stress/w" + std::to_string(w);
        // Subscribed before the writers start, so no write is missed and the call count can be
        // checked exactly.
        store_subscribe(path, [watch, w](const std::string&, const Value& old_value, const Value& new_value,
                                         const ChangeOrigin& origin, const Context&) {
            const unsigned before = old_value.is_null() ? 0 : old_value.get<unsigned>();
            const unsigned now = new_value.get<unsigned>();
            // Callbacks must come in write order without gaps. For the third write before is 2,
            // last is 2 and now is 3; a lost, repeated or swapped call breaks one of these. The
            // first write has a null old value, which counts as 0.
            if (before != watch->last.load() || now != before + 1 || origin != ChangeOrigin::modbus(w)) {
                watch->out_of_order.fetch_add(1);
            }
            // Has to be stored before the callback returns, because the writer compares last with
            // its own i as soon as its waiting write is back.
            watch->last.store(now);
            watch->calls.fetch_add(1);
            // A write from the dispatcher thread: must not wait for itself.
            if (!store_set("/echo/w" + std::to_string(w), now, false, ChangeOrigin::automation()).ok()) {
                watch->out_of_order.fetch_add(1);
            }
        });
    }
    std::atomic<int> late_calls{0};
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string path = "/stress/w" + std::to_string(w);
            for (unsigned i = 1; i <= kWrites; ++i) {
                if (!store_set(path, i, false, ChangeOrigin::modbus(w)).ok()) failures.fetch_add(1);
                // A waiting write returns after its callbacks.
                if (watches[w]->last.load() != i) failures.fetch_add(1);
                if (i % 50 == 0) {
                    Value shared = Value::object();
                    shared["w" + std::to_string(w)] = i;
                    // The writers send objects with different keys to one path. They are merged,
                    // not replaced, so /shared ends with six members.
                    if (!store_set_nowait("/shared", std::move(shared), false, ChangeOrigin::system()).ok()) {
                        failures.fetch_add(1);
                    }
                }
            }
        });
    }
    for (int s = 0; s < 2; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < kLateSubscriptions; ++i) {
                // The two threads start one path apart and cycle through the six paths while these
                // are being written, so the subscriber list changes during delivery.
                store_subscribe("/stress/w" + std::to_string((i + s) % kWriters),
                                [&](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                                    const Context&) { late_calls.fetch_add(1); });
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            int reads = 0;
            // The bound on reads ends the loop even if the writers take very long.
            while (writing.load() && reads < 100000) {
                ++reads;
                const Result<Value> whole = store_get("");
                if (!whole.ok() || !whole->is_object()) failures.fetch_add(1);
                (void)store_keys("/stress");
                (void)store_get("/stress/w0");
            }
        });
    }
    // The vector holds six writers, two subscribers and then two readers. The first eight are
    // joined before writing is cleared, so reads go on for as long as there are writes.
    for (int i = 0; i < kWriters + 2; ++i) threads[static_cast<std::size_t>(i)].join();
    writing = false;
    for (std::size_t i = kWriters + 2; i < threads.size(); ++i) threads[i].join();

    EXPECT_EQ(failures.load(), 0);
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(watches[w]->calls.load(), kWrites) << w;
        EXPECT_EQ(watches[w]->out_of_order.load(), 0) << w;
        EXPECT_EQ(*store_get("/stress/w" + std::to_string(w)), kWrites);
    }
    // The echoes were written from the dispatcher and are in the document by now: a
    // waiting write with a callback runs after every earlier batch.
    store_subscribe("/fence", [](const std::string&, const Value&, const Value&, const ChangeOrigin&,
                                 const Context&) {});
    ASSERT_TRUE(store_set("/fence", 1, false, ChangeOrigin::system()).ok());
    // The echo of the last write is 300, since each writer's callbacks ran in order.
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(*store_get("/echo/w" + std::to_string(w)), kWrites);
    EXPECT_EQ(store_get("/shared")->size(), static_cast<std::size_t>(kWriters));
    // How many calls a late subscriber gets depends on when it joined, so there is just a ceiling:
    // 80 subscriptions times 300 writes, 24000.
    EXPECT_LE(late_calls.load(), 2 * kLateSubscriptions * kWrites);
    EXPECT_GT(sink_bytes.load(), 0u);
}

}  // namespace
}  // namespace statra

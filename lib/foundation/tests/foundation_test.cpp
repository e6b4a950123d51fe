#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/channel.hpp"
#include "foundation/permit_gate.hpp"
#include "foundation/write_all.hpp"

using namespace tavik;

// On ARMv5 every atomic operation is a call into the C runtime; the compiler
// must read a byte's or half-word's result right past its sign bit (a DALI
// frame sequence number once jumped from 127 to 1).
template <class T>
void count_up_through_every_value() {
    static std::atomic<T> a;
    a.store(0);
    constexpr T top = static_cast<T>(~T{0});
    for (T want = 0;; ++want) {
        T current = a.load();
        ASSERT_EQ(current, want);
        while (!a.compare_exchange_weak(current, static_cast<T>(current + 1))) {
        }
        ASSERT_EQ(current, want);
        if (want == top) break;
    }
    EXPECT_EQ(a.load(), 0);
    a.store(static_cast<T>(top / 2));
    EXPECT_EQ(a.fetch_add(1), top / 2);
    EXPECT_EQ(a.exchange(top), top / 2 + 1);
    EXPECT_EQ(a.fetch_sub(1), top);
    EXPECT_EQ(a.fetch_or(1), top - 1);
    EXPECT_EQ(a.fetch_and(static_cast<T>(top / 2 + 1)), top);
    EXPECT_EQ(a.fetch_xor(1), top / 2 + 1);
    T stale = 0;
    EXPECT_FALSE(a.compare_exchange_strong(stale, 0));
    EXPECT_EQ(stale, top / 2 + 2);
}

TEST(SubwordAtomics, HoldEveryValue) {
    count_up_through_every_value<uint8_t>();
    count_up_through_every_value<uint16_t>();
    static std::atomic<int8_t> s{-128};
    EXPECT_EQ(s.fetch_add(1), -128);
    int8_t expected = -127;
    EXPECT_TRUE(s.compare_exchange_strong(expected, -1));
    EXPECT_EQ(s.exchange(127), -1);
}

TEST(WriteAll, PartialWritesAndFailures) {
    // A pipe takes 64 KiB at a time: a megabyte needs many partial writes.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string text(1 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 251);
    std::string got;
    std::thread reader([&] {
        char buf[8192];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(write_all(fds[1], text), 0);
    EXPECT_EQ(write_all(fds[1], ""), 0);
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(got, text);

    // The reader gone: the errno value comes back.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write_all(fds[1], "x"), EPIPE);
    ::close(fds[1]);
    EXPECT_EQ(write_all(fds[1], "x"), EBADF);
}

TEST(BoundedQueue, RoomReplacementAndClosing) {
    BoundedQueue<std::string> q(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_EQ(q.try_push(std::move(a)), PushResult::Queued);
    EXPECT_EQ(q.try_push(std::move(b)), PushResult::Queued);
    EXPECT_EQ(q.try_push(std::move(c)), PushResult::Full);
    EXPECT_EQ(c, "c");  // not taken: the caller still has it
    // Replacing needs no room; a new key does.
    EXPECT_EQ(q.push_or_replace(std::string("b2"), [](const std::string& s) { return s[0] == 'b'; }),
              PushResult::Queued);
    EXPECT_EQ(q.push_or_replace(std::string("d"), [](const std::string& s) { return s[0] == 'd'; }),
              PushResult::Full);
    std::vector<std::string> two = {"x", "y"};
    EXPECT_EQ(q.try_push_all(two), PushResult::Full);
    EXPECT_EQ(two[0], "x");  // all or nothing
    EXPECT_EQ(q.try_pop(), "a");
    EXPECT_EQ(q.pop(), "b2");
    EXPECT_EQ(q.try_pop(), std::nullopt);
    EXPECT_EQ(q.try_push_all(two), PushResult::Queued);

    // Closed sending side: what is queued drains, then the receiver stops.
    q.close_sending();
    std::deque<std::string> all;
    EXPECT_TRUE(q.pop_all(all));
    EXPECT_EQ(all, (std::deque<std::string>{"x", "y"}));
    all.clear();
    EXPECT_FALSE(q.pop_all(all));
    EXPECT_EQ(q.pop(), std::nullopt);

    // Closed receiving side: queued items are dropped, later ones refused.
    BoundedQueue<int> r;
    EXPECT_EQ(r.try_push(1), PushResult::Queued);
    r.close_receiving();
    EXPECT_TRUE(r.receiver_closed());
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.try_push(2), PushResult::Closed);
    EXPECT_FALSE(r.push(3));
}

TEST(BoundedQueue, DrainWithoutWaitingAndWhatClosingHandsBack) {
    BoundedQueue<int> q(2);
    std::deque<int> all;
    EXPECT_FALSE(q.try_pop_all(all));  // empty: back at once with nothing
    EXPECT_TRUE(all.empty());
    ASSERT_EQ(q.try_push(1), PushResult::Queued);
    ASSERT_EQ(q.try_push(2), PushResult::Queued);
    EXPECT_EQ(q.try_push(3), PushResult::Full);
    EXPECT_TRUE(q.try_pop_all(all));
    EXPECT_EQ(all, (std::deque<int>{1, 2}));
    EXPECT_EQ(q.try_push(3), PushResult::Queued);  // the drain made room
    EXPECT_EQ(q.try_push(4), PushResult::Queued);
    // Closing the receiving side hands back what was queued, in order, once.
    EXPECT_EQ(q.close_receiving(), (std::deque<int>{3, 4}));
    EXPECT_EQ(q.try_push(5), PushResult::Closed);
    EXPECT_TRUE(q.close_receiving().empty());
}

TEST(BoundedQueue, SupersedingDropsTheNamedItemAndAppends) {
    BoundedQueue<std::string> q(2);
    auto named = [](std::string key) {
        return [key](const std::deque<std::string>& items) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < items.size(); ++i)
                if (items[i][0] == key[0]) return i;
            return std::nullopt;
        };
    };
    EXPECT_EQ(q.push_superseding(std::string("a1"), named("a")), PushResult::Queued);
    EXPECT_EQ(q.push_superseding(std::string("b1"), named("b")), PushResult::Queued);
    // Full, yet the superseded item's room is taken, and the new one goes last.
    EXPECT_EQ(q.push_superseding(std::string("a2"), named("a")), PushResult::Queued);
    std::string c = "c";
    EXPECT_EQ(q.push_superseding(std::move(c), named("c")), PushResult::Full);
    EXPECT_EQ(c, "c");
    EXPECT_EQ(q.try_pop(), "b1");
    EXPECT_EQ(q.try_pop(), "a2");
    EXPECT_EQ(q.try_pop(), std::nullopt);
}

TEST(OneShot, ValueOrNothingWhenTheSenderGoes) {
    auto [tx, rx] = OneShot<int>::make();
    tx.send(7);
    tx.send(8);  // a second send does nothing
    EXPECT_EQ(rx.receive(), 7);
    std::optional<OneShot<int>::Receiver> dropped_rx;
    {
        auto [tx2, rx2] = OneShot<int>::make();
        dropped_rx.emplace(std::move(rx2));
    }
    EXPECT_EQ(dropped_rx->receive(), std::nullopt);
}

TEST(OneShot, TimedWaitEndsAtItsTimeoutOrWhenTheSenderActs) {
    using std::chrono::milliseconds;
    auto [tx, rx] = OneShot<int>::make();
    EXPECT_FALSE(rx.wait_for(milliseconds(0)));
    EXPECT_FALSE(rx.wait_for(milliseconds(2)));
    tx.send(5);
    EXPECT_TRUE(rx.wait_for(std::chrono::hours(1)));
    EXPECT_EQ(rx.receive(), 5);
    auto [tx2, rx2] = OneShot<int>::make();
    EXPECT_FALSE(rx2.wait_for(milliseconds(1)));
    { auto gone = std::move(tx2); }
    EXPECT_TRUE(rx2.wait_for(std::chrono::hours(1)));
    EXPECT_EQ(rx2.receive(), std::nullopt);
}

TEST(PermitGate, RefusesWhenFullAndMovedPermitsReturnOnce) {
    PermitGate gate(2);
    auto a = gate.try_acquire();
    auto b = gate.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(gate.try_acquire());
    {
        PermitGate::Permit moved = std::move(*a);
        a.reset();  // the moved-from permit gives nothing back
        EXPECT_EQ(gate.available(), 0u);
    }
    EXPECT_EQ(gate.available(), 1u);
    b->release();
    b->release();
    b.reset();
    EXPECT_EQ(gate.available(), 2u);
}


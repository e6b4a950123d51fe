#include "common/seats.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/thread.hpp"
#include "test_support/fail_allocations.hpp"

namespace tavik::net {
namespace {

struct Holder : Evictable {
    void evict() override { ++evictions; }
    int evictions = 0;
};

// Connections by name ("a1" from address "a", ...), as a server holds them.
class Seats {
public:
    explicit Seats(SeatLimits limits) : table(limits, [this] { return now; }) {}

    // Admits a newcomer; the name of the connection it evicted, "" for none,
    // "refused" when it was turned away.
    std::string open(const std::string& name) {
        const std::string address = name.substr(0, 1);
        SeatTable::Admission a = table.admit(address);
        std::string evicted;
        if (a.evicted) {
            a.evicted->evict();
            for (auto& [n, c] : conns)
                if (c.holder == a.evicted) evicted = n;
            EXPECT_FALSE(table.working(conns.at(evicted).seat)) << evicted;
            conns.erase(evicted);
        }
        if (!a.seat) return "refused";
        conns.emplace(name, Conn{std::make_shared<Holder>(), std::move(*a.seat)});
        return evicted;
    }
    void idle(const std::string& name) { table.idle(conns.at(name).seat, conns.at(name).holder); }
    void head(const std::string& name) { table.head(conns.at(name).seat, conns.at(name).holder); }
    void queued(const std::string& name) { table.queued(conns.at(name).seat, conns.at(name).holder); }
    bool working(const std::string& name) { return table.working(conns.at(name).seat); }
    // A request answered; the connection waits for the next.
    void serve(const std::string& name) {
        EXPECT_TRUE(working(name)) << name;
        table.served(conns.at(name).seat);
        idle(name);
    }
    void close(const std::string& name) { conns.erase(name); }

    struct Conn {
        std::shared_ptr<Holder> holder;
        SeatTable::Seat seat;
    };
    SeatTable::Clock::time_point now{std::chrono::hours(1)};
    SeatTable table;
    std::map<std::string, Conn> conns;  // gone before the table
};

using std::chrono::milliseconds;

TEST(SeatTable, ANewcomerTakesASeatFromTheAddressThatHoldsTheMost) {
    Seats s({4, 4});
    // "k" idles longest of all, but holds one seat; "h" holds three, one of
    // them with a head begun long ago.
    for (const char* n : {"k1", "h1", "h2", "h3"}) EXPECT_EQ(s.open(n), "") << n;
    s.idle("k1");
    s.head("h1");
    s.idle("h2");
    s.idle("h3");
    EXPECT_EQ(s.open("n1"), "h2");  // idle before a begun head, longest first
    EXPECT_EQ(s.open("m1"), "h3");
    // Every address holds one now: a newcomer without a seat takes the one
    // idle longest, then the oldest unfinished head.
    EXPECT_EQ(s.open("p1"), "k1");
    EXPECT_EQ(s.open("q1"), "h1");
    EXPECT_EQ(s.open("r1"), "refused");  // the others work on requests
    EXPECT_EQ(s.table.held(), 4u);
}

TEST(SeatTable, NobodyMakesRoomForAnAddressThatHoldsAsManySeats) {
    Seats s({4, 4});
    for (const char* n : {"a1", "b1", "c1", "c2"}) EXPECT_EQ(s.open(n), "") << n;
    s.idle("b1");
    // "a" holds one seat, as "b" does; "c" holds more but works on requests.
    EXPECT_EQ(s.open("a2"), "refused");
    // Its own connection makes room once it waits.
    s.idle("a1");
    EXPECT_EQ(s.open("a2"), "a1");
    // An address without a seat takes the idle one of an address with one.
    EXPECT_EQ(s.open("d1"), "b1");
    // A seat freed by its connection is free for anyone.
    s.close("c1");
    EXPECT_EQ(s.open("b2"), "");
}

TEST(SeatTable, AnAddressAtItsShareMakesRoomFromItsOwnOnly) {
    Seats s({8, 2});
    EXPECT_EQ(s.open("o1"), "");
    s.idle("o1");  // idle longest of all, of another address
    EXPECT_EQ(s.open("a1"), "");
    EXPECT_EQ(s.open("a2"), "");
    s.head("a1");
    EXPECT_EQ(s.open("a3"), "a1");
    EXPECT_EQ(s.open("a4"), "refused");  // a2 and a3 work
    EXPECT_EQ(s.table.seats_of("a"), 2u);
    EXPECT_EQ(s.open("b1"), "");  // seats are left for the others
}

TEST(SeatTable, AnAddressThatHoldsTheMostMakesRoomFromItsOwn) {
    // An HMI that leaks a connection per poll, on the master's host.
    Seats s({3, 3});
    EXPECT_EQ(s.open("h1"), "");
    s.idle("h1");  // the master's kept connection, polled rarely
    for (const char* n : {"h2", "h3"}) {
        EXPECT_EQ(s.open(n), "") << n;
        s.idle(n);
    }
    EXPECT_EQ(s.open("h4"), "h1");
    s.idle("h4");
    EXPECT_EQ(s.open("h5"), "h2");
}

TEST(SeatTable, AConnectionEndingAlreadyIsPassedOver) {
    Seats s({2, 2});
    EXPECT_EQ(s.open("a1"), "");
    EXPECT_EQ(s.open("a2"), "");
    s.idle("a1");
    s.idle("a2");
    s.conns.at("a1").holder.reset();  // its session is being torn down
    EXPECT_EQ(s.open("b1"), "a2");
    EXPECT_EQ(s.table.held(), 2u);
    // Gone: its release gives the seat back once.
    s.close("a1");
    EXPECT_EQ(s.table.held(), 1u);
    EXPECT_TRUE(s.working("b1"));
}

TEST(SeatTable, AWorkingConnectionKeepsItsSeat) {
    Seats s({1, 1});
    EXPECT_EQ(s.open("a1"), "");
    s.idle("a1");
    EXPECT_TRUE(s.working("a1"));  // a request arrived
    EXPECT_EQ(s.open("b1"), "refused");
    s.idle("a1");
    EXPECT_EQ(s.open("b1"), "a1");
}

TEST(SeatTable, AServedClientKeepsItsOnlySeatForTheKeptWait) {
    // Six masters on five seats, each from its own address, each polling.
    Seats s({5, 5});
    for (const char* n : {"a1", "b1", "c1", "d1", "e1"}) {
        EXPECT_EQ(s.open(n), "") << n;
        s.serve(n);
    }
    // The sixth is refused, at every try, while the others poll.
    for (int poll = 0; poll < 10; ++poll) {
        s.now += milliseconds(300);
        for (const char* n : {"a1", "b1", "c1", "d1", "e1"}) s.serve(n);
        EXPECT_EQ(s.open("f1"), "refused") << poll;
    }
    // A master that falls silent for the kept wait gives its seat up.
    s.now += kKeptSeatWait - milliseconds(1);
    for (const char* n : {"b1", "c1", "d1", "e1"}) s.serve(n);
    EXPECT_EQ(s.open("f1"), "refused");
    s.now += milliseconds(1);
    EXPECT_EQ(s.open("f1"), "a1");
}

TEST(SeatTable, AnAddressOverItsShareGivesItsLongestWaitingSeatAtOnce) {
    Seats s({4, 4});
    for (const char* n : {"a1", "a2", "a3", "b1"}) {
        EXPECT_EQ(s.open(n), "") << n;
        s.serve(n);
    }
    // "a" holds two or more than the newcomer: it gives a seat up at once.
    EXPECT_EQ(s.open("c1"), "a1");
    s.serve("c1");
    EXPECT_EQ(s.open("d1"), "a2");
    s.serve("d1");
    // One each now: a newcomer would only move a seat, and is refused.
    EXPECT_EQ(s.open("e1"), "refused");
    // So is an address with one seat at work asking for a second beside one
    // with two: the seats would only change hands, and change back.
    Seats t({3, 3});
    for (const char* n : {"a1", "a2", "b1"}) {
        EXPECT_EQ(t.open(n), "") << n;
        t.serve(n);
    }
    EXPECT_TRUE(t.working("b1"));
    EXPECT_EQ(t.open("b2"), "refused");
    EXPECT_EQ(t.open("c1"), "a1");
    // Its own waiting seat an address gives up at once (a master restarted
    // while its old connection lingers).
    t.serve("b1");
    EXPECT_EQ(t.open("b2"), "b1");
}

TEST(SeatTable, AConnectionNeverServedGivesItsSeatUpAtOnce) {
    // Bare sockets from addresses of their own, beside a keep-alive client.
    Seats s({3, 3});
    EXPECT_EQ(s.open("k1"), "");
    s.serve("k1");
    for (const char* n : {"b1", "c1"}) {
        EXPECT_EQ(s.open(n), "") << n;
        s.idle(n);
    }
    s.now += milliseconds(10);
    s.serve("k1");
    EXPECT_EQ(s.open("d1"), "b1");
    s.idle("d1");
    EXPECT_EQ(s.open("e1"), "c1");
    s.head("e1");
    EXPECT_EQ(s.open("f1"), "d1");
    EXPECT_EQ(s.open("g1"), "e1");
    EXPECT_TRUE(s.working("k1"));
}

TEST(SeatTable, ARequestWaitingItsTurnGivesItsSeatUpLast) {
    Seats s({4, 4});
    for (const char* n : {"a1", "a2", "a3", "a4"}) EXPECT_EQ(s.open(n), "") << n;
    s.queued("a1");
    s.head("a2");
    s.idle("a3");
    s.queued("a4");
    EXPECT_EQ(s.open("b1"), "a3");
    EXPECT_EQ(s.open("c1"), "a2");
    EXPECT_EQ(s.open("d1"), "a1");  // queued longest
    // Its turn come, a queued request works and keeps its seat.
    EXPECT_TRUE(s.working("a4"));
    EXPECT_EQ(s.open("e1"), "refused");
}

// Five masters, each from its own address, each with its first request sent:
// one on the line, four waiting their turn. Clients at work all: a sixth is
// refused, whether it comes from an address of its own or from one of theirs,
// however long the turns take.
TEST(SeatTable, ARequestWaitingItsTurnIsWork) {
    Seats s({5, 5});
    for (const char* n : {"a1", "b1", "c1", "d1", "e1"}) EXPECT_EQ(s.open(n), "") << n;
    for (const char* n : {"b1", "c1", "d1", "e1"}) s.queued(n);
    s.now += kKeptSeatWait * 2;
    EXPECT_EQ(s.open("f1"), "refused");
    EXPECT_EQ(s.open("b2"), "refused");
    // Each is carried out in turn and its client served: still at work.
    for (const char* n : {"a1", "b1", "c1", "d1", "e1"}) s.serve(n);
    EXPECT_EQ(s.open("f1"), "refused");
    // One address crowding the line with two seats more than the newcomer's
    // gives its request waiting longest up.
    Seats t({4, 4});
    for (const char* n : {"a1", "a2", "a3", "b1"}) EXPECT_EQ(t.open(n), "") << n;
    for (const char* n : {"a2", "a3", "b1"}) t.queued(n);
    EXPECT_EQ(t.open("c1"), "a2");
    EXPECT_EQ(t.open("b2"), "refused");  // "a" holds one more than "b" now
}

TEST(SeatDoor, EvictionsAndRefusalsAreLoggedEachThroughALimiter) {
    SeatTable table({1, 1});
    std::vector<std::pair<std::string, std::string>> logs;
    SeatDoor door(table, "Rejected", [&](std::string m, std::string d) { logs.emplace_back(m, d); });
    std::optional<SeatTable::Seat> seat = door.admit("a", "a:1");
    ASSERT_TRUE(seat);
    auto holder = std::make_shared<Holder>();
    table.idle(*seat, holder);  // never served: taken at once
    std::optional<SeatTable::Seat> b = door.admit("b", "b:2");
    ASSERT_TRUE(b);
    EXPECT_EQ(holder->evictions, 1);
    EXPECT_FALSE(table.working(*seat));
    seat.reset();  // its connection ends: its seat was counted back already
    EXPECT_EQ(table.held(), 1u);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].first, "Connection closed to make room");
    EXPECT_EQ(logs[0].second.rfind("remote=a waited_ms=", 0), 0u) << logs[0].second;
    EXPECT_NE(logs[0].second.find(" for=b:2"), std::string::npos) << logs[0].second;
    // The seat works: a flood of refusals writes one line in its window.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(door.admit("c", "c:3"));
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1], std::make_pair(std::string("Rejected"), std::string("remote=c:3 max_conn=1")));
    b.reset();
    EXPECT_EQ(table.held(), 0u);
}

// A seat is given back once, wherever it was moved to, and a released one
// is no longer the connection's.
TEST(SeatTable, ASeatIsGivenBackOnceWhereverItWent) {
    SeatTable table({.seats = 2, .per_address = 2});
    std::optional<SeatTable::Seat> first = table.admit("a").seat;
    ASSERT_TRUE(first);
    SeatTable::Seat moved = std::move(*first);
    first.reset();
    EXPECT_EQ(table.held(), 1u);
    EXPECT_TRUE(table.working(moved));
    moved.release();
    moved.release();
    EXPECT_EQ(table.held(), 0u);
    EXPECT_FALSE(table.working(moved));
}

// Short of memory: a newcomer's admission fails and the table is as it was;
// a connection that goes idle stays working, its seat never marked waiting
// without its place in the list.
TEST(SeatTable, FailedAllocationsLeaveTheTableAsItWas) {
    SeatTable table({.seats = 2, .per_address = 2});
    auto holder = std::make_shared<Holder>();
    std::optional<SeatTable::Seat> seat = table.admit("a").seat;
    ASSERT_TRUE(seat);
    std::thread([&] {
        name_this_thread("starved");
        test_support::FailedAllocations starved("starved");
        EXPECT_THROW(table.admit("b"), std::bad_alloc);
        EXPECT_THROW(table.idle(*seat, holder), std::bad_alloc);
    }).join();
    EXPECT_EQ(table.held(), 1u);
    EXPECT_TRUE(table.working(*seat));
    table.idle(*seat, holder);
    EXPECT_TRUE(table.working(*seat));
    seat.reset();
    EXPECT_EQ(table.held(), 0u);
}

}  // namespace
}  // namespace tavik::net

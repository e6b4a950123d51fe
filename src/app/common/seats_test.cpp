#include "common/seats.hpp"

#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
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
    explicit Seats(SeatLimits limits) : table(limits) {}
    ~Seats() {
        for (auto& [name, c] : conns) table.release(*c.seat);
    }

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
            EXPECT_FALSE(table.working(*conns.at(evicted).seat)) << evicted;
            table.release(*conns.at(evicted).seat);
            conns.erase(evicted);
        }
        if (!a.admitted) return "refused";
        Conn c{std::make_shared<Holder>(), std::make_unique<SeatTable::Seat>(address)};
        conns.emplace(name, std::move(c));
        return evicted;
    }
    void idle(const std::string& name) { table.idle(*conns.at(name).seat, conns.at(name).holder); }
    void head(const std::string& name) { table.head(*conns.at(name).seat, conns.at(name).holder); }
    bool working(const std::string& name) { return table.working(*conns.at(name).seat); }
    void close(const std::string& name) {
        table.release(*conns.at(name).seat);
        conns.erase(name);
    }

    struct Conn {
        std::shared_ptr<Holder> holder;
        std::unique_ptr<SeatTable::Seat> seat;
    };
    SeatTable table;
    std::map<std::string, Conn> conns;
};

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
    EXPECT_EQ(s.table.held_by("a"), 2u);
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

// A connection that goes idle while no memory can be had stays working: its
// seat is never marked waiting without its place in the list.
TEST(SeatTableTest, FailedAllocationLeavesTheSeatWorking) {
    SeatTable table({.seats = 2, .per_address = 2});
    auto holder = std::make_shared<Holder>();
    SeatTable::Seat seat("a");
    ASSERT_TRUE(table.admit("a").admitted);
    std::thread([&] {
        name_this_thread("starved");
        test_support::FailedAllocations starved("starved");
        EXPECT_THROW(table.idle(seat, holder), std::bad_alloc);
    }).join();
    EXPECT_TRUE(table.working(seat));
    table.idle(seat, holder);
    EXPECT_TRUE(table.working(seat));
    table.release(seat);
    EXPECT_EQ(table.held(), 0u);
}

}  // namespace
}  // namespace tavik::net

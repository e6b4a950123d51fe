/*
 * Checks the simulated line's clock rules and then the real port line over a pseudo-terminal. The
 * first tests need no real waiting, since time moves only when the fake line is read or told to
 * sleep; the last one uses poll with a limit so that a lost byte fails instead of hanging.
 */
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "serial/fake_line.hpp"

using namespace tavik::serial;
using namespace std::chrono_literals;

TEST(FakeSerialLine, ReadsFollowArrivalsOnTheSimulatedClock) {
    FakeSerialLine line;
    const LineInstant t0 = line.now();
    // Writing does not move the clock, so this answer is due at t0 + 30 ms.
    line.on_write = [&](std::span<const uint8_t>) { line.arrive({0x10, 0x20}, 30ms); };
    const uint8_t req[] = {0x01};
    ASSERT_TRUE(line.write(req).ok());

    uint8_t buf[8];
    // Not yet there within 10 ms: the whole timeout passes.
    auto r = line.read(buf, 10ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SerialErrorKind::TimedOut);
    EXPECT_EQ(line.now(), t0 + 10ms);
    // Within the next 100 ms: the clock moves to the arrival only.
    r = line.read_until(buf, t0 + 110ms);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2u);
    // The deadline left 100 ms from t0 + 10 ms, but the bytes came after 20 of them.
    EXPECT_EQ(line.now(), t0 + 30ms);
    EXPECT_EQ(line.written.size(), 1u);

    // A deadline already passed: one look, no time.
    r = line.read_until(buf, t0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(line.now(), t0 + 30ms);
}

TEST(FakeSerialLine, DiscardDropsOnlyWhatHasArrived) {
    FakeSerialLine line;
    line.arrive({1, 2});
    line.arrive({3}, 50ms);
    line.discard_input();
    // Bytes 1 and 2 arrived at once and are dropped; 3 is due 50 ms later and survives.
    EXPECT_EQ(line.pending(), 1u);
    uint8_t buf[4];
    auto r = line.read(buf, 100ms);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(buf[0], 3);
    line.fail_reads = SerialError{SerialErrorKind::EndOfInput, 0, "the port went away"};
    EXPECT_EQ(line.read(buf, 1ms).error().text, "the port went away");
}

TEST(PortLine, MovesBytesAndWaitsOnItsDescriptor) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    auto port = SerialPort::open(name, SerialSettings{});
    ASSERT_TRUE(port.ok()) << port.error().text;
    auto line = port_line(std::move(*port), {.drain_after_write = true});
    ASSERT_GE(line->descriptor(), 0);

    const uint8_t out[] = {0x68, 0x16};
    ASSERT_TRUE(line->write(out).ok());
    uint8_t got[4] = {};
    pollfd p{master, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    ASSERT_EQ(::read(master, got, sizeof got), 2);
    EXPECT_EQ(got[1], 0x16);

    uint8_t buf[4];
    auto r = line->read(buf, 1ms);
    EXPECT_EQ(r.error().kind, SerialErrorKind::TimedOut);
    // The test plays the device by writing to the master end, which makes the line's descriptor
    // readable.
    ASSERT_EQ(::write(master, "\xE5", 1), 1);
    pollfd q{line->descriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&q, 1, 1000), 1);
    r = line->read(buf, 1s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(buf[0], 0xE5);
    // Closes the port's own descriptor; the two from openpty are still the test's to close.
    line.reset();
    ::close(master);
    ::close(slave);
}

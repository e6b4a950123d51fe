// The gateway's pace on an injected clock: every request waits the line's gap
// and no more, and only the unit that timed out waits for its late answer.
#include "modbus_gateway/line_pace.hpp"

#include <gtest/gtest.h>

#include "modbus_gateway/settings.hpp"

namespace tavik::modbus {
namespace {

using namespace std::chrono_literals;
using Clock = LinePace::Clock;
using std::chrono::microseconds;

const Clock::time_point kOpened{std::chrono::hours(1)};

// The time one transaction keeps the line busy: a request of 8 characters and
// an answer of `answer_chars`, 10 bits each (start, 8 data, stop).
microseconds wire_time(uint32_t baud, int answer_chars) { return microseconds((8 + answer_chars) * 10'000'000 / baud); }

// Serves `n` reads of `unit` back to back, each as soon as the pace allows;
// the time they take in all.
Clock::duration serve(LinePace& pace, uint8_t unit, int n, microseconds busy) {
    const Clock::time_point start = pace.last_end();
    for (int i = 0; i < n; ++i) pace.ended(unit, false, pace.earliest(unit) + busy);
    return pace.last_end() - start;
}

TEST(LinePace, HundredReadsKeepToTheLinesOwnBound) {
    struct Case {
        uint32_t baud;
        uint64_t polling_ms;
        microseconds gap;  // max(t3.5, pollingDelay)
    };
    const Case cases[] = {
        {38400, 0, 1750us},
        {9600, 5, 5000us},
        {9600, 0, 3281us},
        {115200, 0, 1750us},
    };
    for (const Case& c : cases) {
        const microseconds gap = gateway_gap({c.baud, 8, 1, serial::Parity::None}, c.polling_ms);
        ASSERT_EQ(gap, c.gap) << c.baud;
        LinePace pace(gap, 1000ms, kOpened);
        const microseconds busy = wire_time(c.baud, 7);  // one register
        // The bound: nothing but the gap and the characters themselves.
        EXPECT_EQ(serve(pace, 1, 100, busy), 100 * (gap + busy)) << c.baud << " baud";
    }
    // 100 reads at 38400 baud: 0.566 s on a wire, 0.175 s of it the gaps.
    LinePace pace(1750us, 1000ms, kOpened);
    EXPECT_EQ(serve(pace, 1, 100, wire_time(38400, 7)), 565'600us);
}

TEST(LinePace, OnlyTheUnitThatTimedOutWaitsForItsLateAnswer) {
    const microseconds gap = 1750us;
    const auto timeout = 1000ms;
    LinePace pace(gap, timeout, kOpened);
    const auto request = pace.earliest(9);
    const auto timed_out_at = request + timeout;
    pace.ended(9, true, timed_out_at);

    // Time-outs waited after the silent unit's own: none for a healthy unit,
    // one for the silent unit itself.
    const auto waited = [&](uint8_t unit) { return (pace.earliest(unit) - timed_out_at) / timeout; };
    EXPECT_EQ(waited(1), 0);
    EXPECT_EQ(pace.earliest(1), timed_out_at + gap);
    EXPECT_EQ(waited(9), kTimeoutHoldOffTimeouts);
    EXPECT_EQ(pace.hold_until(1), timed_out_at);
    EXPECT_EQ(pace.hold_until(9), timed_out_at + kTimeoutHoldOffTimeouts * timeout);

    // Other units go on meanwhile; unit 9 stays held until its time has passed.
    serve(pace, 1, 10, 4ms);
    EXPECT_EQ(pace.earliest(1), timed_out_at + 10 * (gap + 4ms) + gap);
    EXPECT_EQ(pace.earliest(9), timed_out_at + timeout);
    // Past the hold-off, unit 9 waits only the gap like any other.
    pace.ended(2, false, timed_out_at + timeout + 5ms);
    EXPECT_EQ(pace.earliest(9), timed_out_at + timeout + 5ms + gap);
}

TEST(LinePace, EachSilentUnitIsHeldOnItsOwn) {
    struct Event {
        uint8_t unit;
        bool timed_out;
        Clock::duration end;  // after kOpened
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        uint8_t next;
        Clock::duration earliest;  // after kOpened
    };
    const auto gap = 2ms;
    const Case cases[] = {
        {"healthy unit after a time-out", {{9, true, 1000ms}}, 1, 1002ms},
        {"silent unit after its time-out", {{9, true, 1000ms}}, 9, 2000ms},
        {"silent unit after others served", {{9, true, 1000ms}, {1, false, 1010ms}, {2, false, 1020ms}}, 9, 2000ms},
        {"two silent units, the first", {{9, true, 1000ms}, {8, true, 2001ms}}, 9, 2003ms},
        {"two silent units, the second", {{9, true, 1000ms}, {8, true, 2001ms}}, 8, 3001ms},
        {"a unit that answers again", {{9, true, 1000ms}, {9, false, 2010ms}}, 9, 2012ms},
        // No slave answers a broadcast: nothing late to wait for.
        {"a broadcast after a broadcast", {{0, true, 1000ms}}, 0, 1002ms},
        {"five broadcasts", {{0, true, 300ms}, {0, true, 602ms}, {0, true, 904ms}, {0, true, 1206ms}}, 0, 1208ms},
        {"unit 0 and unit 255 as any other", {{0, true, 1000ms}}, 255, 1002ms},
    };
    for (const Case& c : cases) {
        LinePace pace(gap, 1000ms, kOpened);
        for (const Event& e : c.events) pace.ended(e.unit, e.timed_out, kOpened + e.end);
        EXPECT_EQ(pace.earliest(c.next) - kOpened, c.earliest) << c.name;
    }
}

}  // namespace
}  // namespace tavik::modbus

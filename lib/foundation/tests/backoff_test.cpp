/*
 * Pins the pauses a Backoff hands out, either grown by a factor up to a cap or read from a fixed
 * list. Calling next() returns a pause and advances the failure count, reset() returns to the
 * first pause, and pause(i) looks one up without advancing.
 */
#include <gtest/gtest.h>

#include "foundation/backoff.hpp"

using namespace tavik;
using ms = std::chrono::milliseconds;

namespace {
// Advances b by n calls. An ended sequence shows as -1, so it can be compared in the same list as
// real pauses.
std::vector<long> take(Backoff& b, int n) {
    std::vector<long> out;
    for (int i = 0; i < n; ++i) {
        auto d = b.next();
        out.push_back(d ? static_cast<long>(d->count()) : -1);
    }
    return out;
}
}  // namespace

TEST(Backoff, GrowingDoublesUpToTheCapAndStartsOverAfterReset) {
    Backoff b = Backoff::growing(ms(100), 2, ms(1000));
    EXPECT_EQ(take(b, 6), (std::vector<long>{100, 200, 400, 800, 1000, 1000}));
    EXPECT_EQ(b.failures(), 6u);
    b.reset();
    EXPECT_EQ(take(b, 2), (std::vector<long>{100, 200}));
}

TEST(Backoff, GrowingStaysAtTheCapAfterManyFailures) {
    Backoff b = Backoff::growing(ms(50), 3, ms(1000));
    // Tripling 50 would overflow 64 bits before the fortieth step, so the growth has to stop at
    // the cap.
    for (int i = 0; i < 100000; ++i) (void)b.next();
    EXPECT_EQ(b.next(), ms(1000));
    Backoff flat = Backoff::growing(ms(7), 1, ms(1000));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(flat.next(), ms(7));
}

TEST(Backoff, StepsRepeatTheLastOrEndTheAttempts) {
    Backoff http = Backoff::steps({ms(500), ms(2000), ms(5000)});
    EXPECT_EQ(take(http, 5), (std::vector<long>{500, 2000, 5000, 5000, 5000}));
    Backoff sms = Backoff::steps({ms(30000), ms(60000), ms(300000)}, false);
    EXPECT_EQ(take(sms, 4), (std::vector<long>{30000, 60000, 300000, -1}));
    // The fourth call gave no pause and is not counted.
    EXPECT_EQ(sms.failures(), 3u);
    sms.reset();
    EXPECT_EQ(sms.next(), ms(30000));
    Backoff none = Backoff::steps({});
    EXPECT_EQ(none.next(), std::nullopt);
}

TEST(Backoff, PauseByIndexIsTheSequenceWithoutCounting) {
    // Each b is a copy, since take() advances it. A start of 0 stays 0 when doubled and never
    // reaches the cap.
    for (Backoff b : {Backoff::growing(ms(100), 2, ms(1000)), Backoff::growing(ms(0), 2, ms(1000)),
                      Backoff::steps({ms(500), ms(2000)}), Backoff::steps({ms(500), ms(2000)}, false)}) {
        std::vector<long> by_index;
        for (std::size_t i = 0; i < 6; ++i) {
            auto d = b.pause(i);
            by_index.push_back(d ? static_cast<long>(d->count()) : -1);
        }
        EXPECT_EQ(b.failures(), 0u);
        EXPECT_EQ(by_index, take(b, 6));
    }
    // A far index answers at once.
    EXPECT_EQ(Backoff::growing(ms(0), 2, ms(1000)).pause(std::size_t(-1)), ms(0));
    EXPECT_EQ(Backoff::growing(ms(100), 2, ms(1000)).pause(std::size_t(-1)), ms(1000));
    EXPECT_EQ(Backoff::steps({ms(500), ms(2000)}).pause(std::size_t(-1)), ms(2000));
}

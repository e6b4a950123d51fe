#include "watchdog/liveness.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A part whose counters the test sets between rounds.
struct Part {
    PartProgress now;
    WatchedPart watched(const char* name) {
        return {name, [this] { return now; }};
    }
};

// One round of a scripted run: the part's counters at that round, and the
// verdict wanted.
struct Step {
    std::chrono::milliseconds at;
    std::uint64_t done;
    bool waiting;
    bool dead;
};

// With a limit of 3 s: only a part seen waiting, its count unmoved, at every
// round over 3 s is dead; slowness, rest and short stalls are not.
TEST(Liveness, OnlyAPartWaitingWithoutProgressForTheLimitIsDead) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"slow but moving: one piece of work in each limit",
         {{0s, 0, true, false}, {2900ms, 1, true, false}, {5800ms, 2, true, false}, {8700ms, 3, true, false}}},
        {"at rest: nothing waits, whatever the count does",
         {{0s, 5, false, false}, {10s, 5, false, false}, {100s, 5, false, false}}},
        {"stopped with work waiting",
         {{0s, 5, false, false}, {1s, 5, true, false}, {3900ms, 5, true, false}, {4s, 5, true, true}}},
        {"work came after the count moved: counted from that round",
         {{0s, 5, true, false}, {2s, 6, true, false}, {4900ms, 6, true, false}, {5s, 6, true, true}}},
        {"a stall shorter than the limit, then work again",
         {{0s, 5, true, false}, {2900ms, 5, true, false}, {3500ms, 6, true, false}, {6s, 6, true, false}}},
        {"the queue emptied between two rounds: the wait starts again",
         {{0s, 5, true, false}, {2s, 5, false, false}, {4s, 5, true, false}, {6s, 5, true, false},
          {7s, 5, true, true}}},
    };
    for (const Case& c : cases) {
        Part part, other;
        LivenessCheck check(3s);
        check.watch(other.watched("other part"));
        check.watch(part.watched("part"));
        const auto t0 = Clock::time_point{} + 1h;
        for (const Step& step : c.steps) {
            part.now = {step.done, step.waiting};
            const std::optional<std::string> verdict = check.round(t0 + step.at);
            EXPECT_EQ(verdict, step.dead ? std::optional<std::string>("part") : std::nullopt)
                << c.what << " at " << step.at.count() << " ms";
        }
    }
}

// The keep-alive goes out while rounds find every part alive, and stops when
// they stop or name a dead part.
TEST(Liveness, ServingWhileRoundsFindEveryPartAlive) {
    Part part;
    LivenessCheck check(3s);
    check.watch(part.watched("part"));
    EXPECT_EQ(check.period(), 1s);
    const auto t0 = Clock::now();
    EXPECT_TRUE(check.serving(t0));
    EXPECT_FALSE(check.serving(t0 + 1h));  // never a round
    part.now = {1, true};
    ASSERT_EQ(check.round(t0 + 1s), std::nullopt);
    EXPECT_TRUE(check.serving(t0 + 4s));
    EXPECT_FALSE(check.serving(t0 + 4001ms));
    ASSERT_EQ(check.round(t0 + 3s), std::nullopt);
    ASSERT_EQ(check.round(t0 + 4s), "part");
    EXPECT_TRUE(check.serving(t0 + 6s));  // the alive round at 3 s
    EXPECT_FALSE(check.serving(t0 + 6001ms));
}

}  // namespace
}  // namespace tavik

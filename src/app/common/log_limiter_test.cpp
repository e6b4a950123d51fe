#include "common/log_limiter.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

using namespace std::chrono_literals;

TEST(LogLimiter, AFloodPrintsItsQuotaThenOneCountPerWindow) {
    LogLimiter limiter(3, 1s);
    const LogLimiter::Clock::time_point t0{};
    auto printed = [&](LogLimiter::Clock::time_point at, int n) {
        int p = 0;
        for (int i = 0; i < n; ++i) {
            const auto v = limiter.admit(at);
            EXPECT_EQ(v.left_out, 0u);
            p += v.print ? 1 : 0;
        }
        return p;
    };
    EXPECT_EQ(printed(t0, 1000), 3);
    EXPECT_EQ(limiter.flush(t0 + 999ms), 0u);  // the window still runs
    EXPECT_EQ(printed(t0 + 999ms, 5), 0);

    // The next entry after the window tells how many the window refused.
    auto v = limiter.admit(t0 + 1s);
    EXPECT_TRUE(v.print);
    EXPECT_EQ(v.left_out, 1002u);
    EXPECT_EQ(printed(t0 + 1500ms, 4), 2);

    // A quiet spell after a flood: the count comes from flush, once.
    EXPECT_EQ(limiter.flush(t0 + 1999ms), 0u);
    EXPECT_EQ(limiter.flush(t0 + 2s), 2u);
    EXPECT_EQ(limiter.flush(t0 + 3s), 0u);
    v = limiter.admit(t0 + 10s);
    EXPECT_TRUE(v.print);
    EXPECT_EQ(v.left_out, 0u);
}

}  // namespace
}  // namespace tavik

/*
 * Drives the limiter and its locking wrapper with time points counted from a fixed `t0`, so
 * windows end without sleeping and each expected count is exact. The first test uses the plain
 * verdict and flush, the second the callback form of admit, the third the order of written lines.
 * Every step depends on the quota and window start left by the calls before it.
 */
#include "common/log_limiter.hpp"

#include <string>
#include <vector>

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
            // Holds only while no call through this helper opens a window after refusals.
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
    // 997 refused at t0 plus the 5 at 999 ms.
    EXPECT_EQ(v.left_out, 1002u);
    // The entry at 1 s opened this window and used one of its three places, so two of four pass.
    EXPECT_EQ(printed(t0 + 1500ms, 4), 2);

    // A quiet spell after a flood: the count comes from flush, once.
    EXPECT_EQ(limiter.flush(t0 + 1999ms), 0u);
    EXPECT_EQ(limiter.flush(t0 + 2s), 2u);
    EXPECT_EQ(limiter.flush(t0 + 3s), 0u);
    v = limiter.admit(t0 + 10s);
    EXPECT_TRUE(v.print);
    // flush already handed out the 2 and cleared them, so they are not reported again.
    EXPECT_EQ(v.left_out, 0u);
}

TEST(LogLimiter, APrintingCallerHearsTheCountBeforeItsNextLine) {
    LogLimiter limiter(1, 1s);
    const LogLimiter::Clock::time_point t0{};
    std::vector<std::uint64_t> told;
    const auto tell = [&told](std::uint64_t n) { told.push_back(n); };
    EXPECT_TRUE(limiter.admit(t0, tell));
    EXPECT_FALSE(limiter.admit(t0, tell));
    EXPECT_FALSE(limiter.admit(t0 + 500ms, tell));
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(limiter.admit(t0 + 1s, tell));
    // Both refusals arrive as one call, made before admit returns.
    EXPECT_EQ(told, std::vector<std::uint64_t>{2});
    EXPECT_TRUE(limiter.admit(t0 + 5s, tell));
    EXPECT_EQ(told.size(), 1u);
}

TEST(LimitedLog, TheCountOfThoseLeftOutComesBeforeTheNextEntry) {
    LimitedLog log(LogLimiter(1, 1s));
    const LogLimiter::Clock::time_point t0{};
    std::vector<std::string> lines;
    auto write = [&](LogLimiter::Clock::time_point at, const std::string& text) {
        log.write([&] { lines.push_back(text); },
                  [&](uint64_t count) { lines.push_back("left out " + std::to_string(count)); }, at);
    };
    write(t0, "a");
    write(t0 + 1ms, "b");
    write(t0 + 2ms, "c");
    write(t0 + 1s, "d");
    write(t0 + 3s, "e");
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "left out 2", "d", "e"}));
}

}  // namespace
}  // namespace tavik

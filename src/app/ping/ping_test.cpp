#include <gtest/gtest.h>

#include "ping/ping.hpp"

namespace tavik::ping {
namespace {

TEST(PingTarget, Rules) {
    struct Case {
        const char* target;
        bool ok;
    };
    const Case cases[] = {
        {"10.0.0.1", true},   {"::1", true},          {"fe80::1:2", true},      {"host-1.example.org", true},
        {".local", true},     {"1.2.3.999", true},    {"", false},              {"   ", false},
        {" 10.0.0.1", false}, {"10.0.0.1 ", false},   {"a b", false},           {"a_b", false},
        {"a/b", false},       {"-c", false},          {"-1", false},            {"a\nb", false},
        {"fe80::1%eth0", false}, {"h\xc2\xa0x", false},  {"[::1]", false},  {"a;reboot", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_ping_target(c.target), c.ok) << c.target;
}

TEST(PingRun, TimeLimitAndStartFailure) {
    auto slow = run_with_time_limit("sleep", std::nullopt, {"5"}, std::chrono::milliseconds(100));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "ping timed out");
    auto fast = run_with_time_limit("sh", std::string("-c"), {"echo $0 $1; exit 1", "a b", "c"});
    ASSERT_TRUE(fast) << fast.error();
    EXPECT_EQ(fast->out, "a b c\n");
    EXPECT_EQ(fast->status, 1);
    auto missing = run_with_time_limit("no-such-program-here", std::nullopt, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavik::ping

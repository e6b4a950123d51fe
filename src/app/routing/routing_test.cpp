#include <gtest/gtest.h>

#include "routing/routing.hpp"

namespace tavik::routing {
namespace {

std::string outcome(const ExtraRoute& route) {
    auto e = validate_routes({route});
    return e ? e->text() : "ok";
}

TEST(ExtraRoutes, Checks) {
    struct Case {
        ExtraRoute route;
        std::string expected;
    };
    const std::string name16(16, 'a'), name17(17, 'a');
    const Case cases[] = {
        {{"10.20.0.0/16", "10.0.0.1", "eth0"}, "ok"},
        {{"0.0.0.0/0", "10.0.0.1", "br-lan"}, "ok"},
        {{"10.1.2.3/32", "10.0.0.1", "wg_1"}, "ok"},
        {{"10.0.0.0/+8", "10.0.0.1", "eth0.100"}, "ok"},
        {{"10.1.2.3/24", "10.0.0.1", "eth0"}, "invalidNetwork: '10.1.2.3/24' has host bits set, did you mean 10.1.2.0/24?"},
        {{"10.0.0.0", "10.0.0.1", "eth0"}, "invalidNetwork: '10.0.0.0' missing /prefix"},
        {{"10.0.0.0/", "10.0.0.1", "eth0"}, "invalidNetwork: '10.0.0.0/' bad prefix"},
        {{"10.0.0.0/300", "10.0.0.1", "eth0"}, "invalidNetwork: '10.0.0.0/300' bad prefix"},
        {{"10.0.0.0/33", "10.0.0.1", "eth0"}, "invalidNetwork: '10.0.0.0/33' prefix must be 0-32"},
        {{"010.0.0.0/8", "10.0.0.1", "eth0"}, "invalidNetwork: '010.0.0.0/8' bad IP address"},
        {{"10.0.0/8", "10.0.0.1", "eth0"}, "invalidNetwork: '10.0.0/8' bad IP address"},
        {{"10.0.0.0/8", " 10.0.0.1", "eth0"}, "invalidGateway: ' 10.0.0.1' is not a valid IPv4 address"},
        {{"10.0.0.0/8", "10.0.0.1", name16}, "ok"},
        {{"10.0.0.0/8", "10.0.0.1", name17}, "invalidIface: '" + name17 + "'"},
        {{"10.0.0.0/8", "10.0.0.1", "1eth"}, "invalidIface: '1eth'"},
        {{"10.0.0.0/8", "10.0.0.1", ""}, "invalidIface: ''"},
        {{"10.0.0.0/8", "10.0.0.1", "eth 0"}, "invalidIface: 'eth 0'"},
        {{"10.0.0.0/8", "10.0.0.1", " eth0 "}, "ok"},
        // A line break around the name would add a line to the file.
        {{"10.0.0.0/8", "10.0.0.1", "eth0\n"}, "invalidIface: 'eth0\n'"},
        {{"10.0.0.0/8", "10.0.0.1", "\r\neth0"}, "invalidIface: '\r\neth0'"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.route), c.expected) << c.route.network << " " << c.route.iface;
}

TEST(ExtraRoutes, FirstFailingRouteDecides) {
    auto e = validate_routes({{"10.0.0.0/8", "10.0.0.1", "eth0"}, {"x", "y", "z"}, {"10.0.0.0/8", "bad", "eth0"}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "invalidNetwork: 'x' missing /prefix");
    EXPECT_EQ(e->status(), 400);
}

TEST(ExtraRoutes, FileText) {
    const std::vector<ExtraRoute> routes{{"10.0.0.0/8", "10.0.0.1", " eth0 "}, {"10.0.0.0/8", "10.0.0.1", " eth0 "}};
    const std::string text = routes_file_text(routes);
    EXPECT_EQ(text, "10.0.0.0/8 10.0.0.1  eth0 \n10.0.0.0/8 10.0.0.1  eth0 \n");
    auto back = parse_routes_text(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[1].iface, "eth0");
    EXPECT_EQ(routes_file_text({}), "");

    auto blank = parse_routes_text("\n  \r\n#a b c\t\n");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->size(), 1u);  // "#" is no comment
    for (const char* bad : {"10.0.0.0/8 10.0.0.1\n", "a b c d\n", "a b c\nx\n"}) {
        auto r = parse_routes_text(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "parseFailed");
        EXPECT_EQ(r.error().status(), 500);
    }
}

}  // namespace
}  // namespace tavik::routing

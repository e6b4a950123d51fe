#include <gtest/gtest.h>

#include "net/status.hpp"

namespace tavik::net_status {
namespace {
using nlohmann::json;

const char* kIfconfig =
    "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55  \n"
    "          inet addr:192.168.2.127  Bcast:192.168.2.255  Mask:255.255.255.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:10 errors:0 dropped:0 overruns:0 frame:0\n"
    "          RX bytes:1000 (1000.0 B)  TX bytes:2000 (1.9 KiB)\n"
    "\n"
    "lo        Link encap:Local Loopback  \r\n"
    "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
    "          UP LOOPBACK RUNNING  MTU:65536  Metric:1\n"
    "\n"
    "wwan0:    Link encap:Ethernet  HWaddr 02:00:00:00:00:01\n"
    "          BROADCAST MULTICAST  MTU:1500,  Metric:1\n"
    "          RX bytes:abc  TX bytes:5\n";

TEST(NetStatus, IfconfigBlocks) {
    auto found = parse_ifconfig(kIfconfig);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(interface_json(found.at("eth0")),
              (json{{"name", "eth0"},
                    {"up", true},
                    {"mtu", 1500},
                    {"mac", "00:11:22:33:44:55"},
                    {"ipv4", {{"addr", "192.168.2.127"}, {"mask", "255.255.255.0"}, {"broadcast", "192.168.2.255"}}},
                    {"rxBytes", 1000},
                    {"txBytes", 2000}}));
    EXPECT_EQ(interface_json(found.at("wwan0")),
              (json{{"name", "wwan0"},
                    {"up", false},
                    {"mtu", 1500},
                    {"mac", "02:00:00:00:00:01"},
                    {"ipv4", {{"addr", nullptr}, {"mask", nullptr}, {"broadcast", nullptr}}},
                    {"rxBytes", nullptr},
                    {"txBytes", 5}}));
    EXPECT_EQ(found.at("lo").mtu, 65536u);

    // A later block of one name replaces the earlier; nameless and stray lines vanish.
    auto again = parse_ifconfig("  orphan MTU:9\neth0 MTU:1\neth0 Link\n   UP\n:\n");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_FALSE(again.at("eth0").mtu);
    EXPECT_TRUE(again.at("eth0").up);
    EXPECT_TRUE(parse_ifconfig("").empty());
}

TEST(NetStatus, Mtu) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> mtu;
    };
    const Case cases[] = {{"UP MTU:1500 Metric:1", 1500}, {"MTU:1500,", 1500}, {"MTU:", std::nullopt},
                          {"MTU:   576x", 576},         {"no mtu", std::nullopt}, {"MTU:99999999999", std::nullopt},
                          {"MTU:abc", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_mtu(c.text), c.mtu) << c.text;
}

TEST(NetStatus, KernelFiles) {
    EXPECT_EQ(parse_meminfo("MemTotal:  61440 kB\nMemFree: 1 kB\nMemAvailable: x kB\nMemTotal: 62000 kB\n"),
              (json{{"totalKb", 62000}, {"availableKb", 0}}));
    EXPECT_EQ(parse_meminfo(""), json::object());

    json load = parse_loadavg("0.15 1.00 x 1/80 123\n");
    EXPECT_EQ(load["one"].get<double>(), static_cast<double>(0.15f));
    EXPECT_EQ(load["one"].get<double>(), 0.15000000596046448);
    EXPECT_EQ(load["five"].get<double>(), 1.0);
    EXPECT_EQ(load["fifteen"].get<double>(), 0.0);

    const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
    struct Case {
        std::string text;
        std::optional<json> route;
    };
    const Case cases[] = {
        {std::string(header) + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         json{{"iface", "eth0"}, {"gateway", "192.168.2.1"}}},
        {std::string(header) + "eth0\t0002A8C0\t00000000\t0001\nwwan0\t00000000\t00000000\t0003\n",
         json{{"iface", "wwan0"}, {"gateway", "0.0.0.0"}}},
        {std::string(header) + "eth0\t00000000\t0102A8C\t0003\n", json{{"iface", "eth0"}, {"gateway", ""}}},
        {std::string(header) + "eth0\t00000000\n", json{{"iface", "eth0"}, {"gateway", ""}}},
        {std::string(header) + "eth0\t0002A8C0\t00000000\n", std::nullopt},
        {"eth0 00000000 0102A8C0\n", std::nullopt},  // the first line is the header
    };
    for (const auto& c : cases) EXPECT_EQ(parse_default_route(c.text), c.route) << c.text;
}

}  // namespace
}  // namespace tavik::net_status

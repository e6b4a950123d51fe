#include <gtest/gtest.h>

#include "netd/document.hpp"
#include "netd/settings.hpp"

namespace tavik::netd {
namespace {
using json::Value;

NetdSettings static_lan(std::string address = "192.168.2.127", std::string mask = "255.255.255.0") {
    NetdSettings s = netd_defaults();
    s.lan.is_static = true;
    s.lan.address = std::move(address);
    s.lan.netmask = std::move(mask);
    return s;
}

NetdSettings with_dhcp(std::string start, std::string end) {
    NetdSettings s = static_lan();
    s.lan.services.dhcp = true;
    s.lan.services.range_start = std::move(start);
    s.lan.services.range_end = std::move(end);
    return s;
}

TEST(NetdSettings, ChecksInTheirOrder) {
    struct Case {
        const char* name;
        NetdSettings settings;
        std::optional<std::string> code;
    };
    auto dhcp_lan = netd_defaults();
    dhcp_lan.lan.address = "abc";
    auto bad_wwan = netd_defaults();
    bad_wwan.wwan.enabled = true;
    bad_wwan.wwan.ping.interval = 0;
    auto off_wwan = netd_defaults();
    off_wwan.wwan.ping.ip = "x";
    auto share_dyn = netd_defaults();
    share_dyn.lan.services.share = true;
    auto dhcp_dyn = netd_defaults();
    dhcp_dyn.lan.services.dhcp = true;
    auto no_dhcp_range = static_lan();
    no_dhcp_range.lan.services.range_start = "x";
    auto bad_gw = static_lan();
    bad_gw.lan.gateway = "1.2.3";
    auto bad_dns2 = static_lan();
    bad_dns2.lan.dns2 = "x";
    auto empty_gw = static_lan();
    empty_gw.lan.gateway = "";
    const Case cases[] = {
        {"dhcp lan address unchecked", dhcp_lan, std::nullopt},
        {"host mask", static_lan("10.0.0.1", "255.255.255.255"), std::nullopt},
        {"zero mask", static_lan("10.0.0.1", "0.0.0.0"), "invalid_netmask"},
        {"broken mask", static_lan("10.0.0.1", "255.0.255.0"), "invalid_netmask"},
        {"padded address", static_lan(" 10.0.0.1 "), std::nullopt},
        {"empty address", static_lan(""), "invalid_address"},
        {"leading zero", static_lan("010.0.0.1"), "invalid_address"},
        {"bad gateway", bad_gw, "invalid_gateway"},
        {"empty gateway", empty_gw, std::nullopt},
        {"bad dns2", bad_dns2, "invalid_dns2"},
        {"wwan interval 0", bad_wwan, "invalid_wwan_ping"},
        {"wwan off, ping unchecked", off_wwan, std::nullopt},
        {"share needs static", share_dyn, "invalid_share_requires_static"},
        {"dhcp needs static", dhcp_dyn, "invalid_share_requires_static"},
        {"dhcp one address", with_dhcp("192.168.2.100", "192.168.2.100"), std::nullopt},
        {"dhcp other subnet", with_dhcp("192.168.3.10", "192.168.3.20"), "invalid_share_range_subnet"},
        {"dhcp reversed", with_dhcp("192.168.2.200", "192.168.2.100"), "invalid_share_range"},
        {"dhcp bad start", with_dhcp("x", "192.168.2.100"), "invalid_share_range_start"},
        {"dhcp bad end", with_dhcp("192.168.2.1", "192.168.2.256"), "invalid_share_range_end"},
        {"range unchecked without dhcp", no_dhcp_range, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_netd_request(c.settings), c.code) << c.name;
}

TEST(NetdSettings, NormalisationFillsBlanksAndDropsUnusablePings) {
    NetdSettings s = netd_defaults();
    s.lan.address = "abc";
    s.lan.gateway = " ";
    s.lan.dns2 = "";
    s.wwan.apn = "";
    s.wwan.ping.ip = "x";
    s.lan.ping = PingSettings{"9.9.9.9", std::string("abc"), 10, 1};
    s.primary_link = PrimaryLink::Modem;
    const NetdSettings n = normalize_netd_settings(s);
    EXPECT_EQ(n.lan.address, "abc");
    EXPECT_EQ(n.lan.gateway, "192.168.2.1");
    EXPECT_EQ(n.lan.dns2, "8.8.8.8");
    EXPECT_EQ(n.wwan.apn, "internet");
    EXPECT_EQ(n.wwan.ping.ip, "1.1.1.1");
    EXPECT_FALSE(n.lan.ping.has_value());
    EXPECT_EQ(n.primary_link, PrimaryLink::Lan);

    s.lan.ping = PingSettings{"9.9.9.9", std::string(" "), 10, 1};
    EXPECT_TRUE(normalize_netd_settings(s).lan.ping.has_value());
}

TEST(NetdSettings, JsonFormAndRefusals) {
    auto written = json::to_compact(json::to_json(netd_defaults()));
    EXPECT_EQ(written,
              R"({"lan":{"static":false,"address":"192.168.2.127","netmask":"255.255.255.0","gateway":"192.168.2.1",)"
              R"("dns":"1.1.1.1","dns2":"8.8.8.8","services":{"share":false,"dhcp":false,"rangeStart":"","rangeEnd":""},)"
              R"("ping":null},"wwan":{"enabled":false,"apn":"internet","ping":{"ip":"1.1.1.1","ip2":null,"interval":300,)"
              R"("error":3}},"primaryLink":"lan"})");
    auto back = json::from_text<NetdSettings>(written);
    ASSERT_TRUE(back) << back.error();

    Value v = json::parse(written).value();
    v.erase("primaryLink");
    EXPECT_NE(json::from_value<NetdSettings>(v).error().find("missing field `primaryLink`"), std::string::npos);
    v["primaryLink"] = "wifi";
    EXPECT_NE(json::from_value<NetdSettings>(v).error().find("unknown variant `wifi`"), std::string::npos);
    v["primaryLink"] = "modem";
    v["lan"].erase("ping");
    v["wwan"]["ping"].erase("ip2");
    EXPECT_TRUE(json::from_value<NetdSettings>(v));
    v["wwan"]["ping"] = "x";
    EXPECT_NE(json::from_value<NetdSettings>(v).error().find("struct PingSettings"), std::string::npos)
        << json::from_value<NetdSettings>(v).error();
}

TEST(NetdDocument, DefaultsDocument) {
    const Value doc = build_netd_document(normalize_netd_settings(netd_defaults()));
    const Value expected = json::parse(R"({
      "actions": {"down": {"type": "down"}, "up": {"type": "up"}},
      "interfaces": {"lan": {"configurations": {"dynamic": {"mode": "dynamic"}, "static": null},
                             "device": {"name": "eth0"}, "type": "lan"},
                     "wwan": null},
      "priorities": {"lan": {"configuration": "dynamic", "interface": "eth0", "priority": 0}, "wwan": null}})")
                               .value();
    EXPECT_EQ(doc, expected);
    const std::string text = netd_file_text(doc);
    EXPECT_EQ(text.substr(0, 14), "{\n  \"actions\":");
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(normalize_netd_settings(netd_from_document(doc)).lan.address, "192.168.2.127");
}

TEST(NetdDocument, StaticSharedWithPreferredModem) {
    NetdSettings s = with_dhcp("192.168.2.100", "192.168.2.150");
    s.wwan.enabled = true;
    s.wwan.apn = "m2m";
    s.wwan.ping = PingSettings{"8.8.8.8", std::string(" 10.0.0.2 "), 60, 2};
    s.primary_link = PrimaryLink::Modem;
    const Value doc = build_netd_document(normalize_netd_settings(s));
    EXPECT_EQ(doc["priorities"]["lan"]["priority"], 1u);
    EXPECT_EQ(doc["priorities"]["wwan"], (Value{{"configuration", "lte"}, {"priority", 0u}}));
    EXPECT_TRUE(doc["interfaces"]["lan"]["configurations"]["dynamic"].is_null());
    EXPECT_EQ(doc["interfaces"]["lan"]["configurations"]["static"]["netconf"]["address"], "192.168.2.127");
    EXPECT_EQ(doc["interfaces"]["lan"]["services"]["rangeStart"], "192.168.2.100");
    EXPECT_EQ(doc["interfaces"]["wwan"]["configurations"]["lte"]["ping"]["ip2"], "10.0.0.2");
    EXPECT_EQ(doc["interfaces"]["wwan"]["device"]["enable"], "pindset pcie_power on");

    const NetdSettings back = normalize_netd_settings(netd_from_document(doc));
    EXPECT_EQ(back.primary_link, PrimaryLink::Modem);
    EXPECT_TRUE(back.lan.is_static);
    EXPECT_TRUE(back.lan.services.dhcp);
    EXPECT_EQ(back.wwan.apn, "m2m");
    EXPECT_EQ(back.wwan.ping.ip2, "10.0.0.2");

    s.wwan.ping.ip2 = "";
    EXPECT_FALSE(build_netd_document(normalize_netd_settings(s))["interfaces"]["wwan"]["configurations"]["lte"]["ping"]
                     .contains("ip2"));
}

TEST(NetdDocument, ReadingBackOddDocuments) {
    // The cellular configuration named "operator", priorities that are not integers.
    Value doc = json::parse(R"({"interfaces": {"wwan": {"configurations": {"operator": {"apn": "op",
        "ping": {"host": " 8.8.4.4 "}}}}}, "priorities": {"wwan": {"priority": 0}, "lan": {"priority": 1}}})")
                    .value();
    NetdSettings s = netd_from_document(doc);
    EXPECT_TRUE(s.wwan.enabled);
    EXPECT_EQ(s.wwan.apn, "op");
    EXPECT_EQ(s.wwan.ping.ip, "8.8.4.4");
    EXPECT_EQ(s.wwan.ping.interval, 300u);
    EXPECT_EQ(s.wwan.ping.error, 3u);
    EXPECT_EQ(s.primary_link, PrimaryLink::Modem);
    doc["priorities"]["wwan"]["priority"] = 0.5;
    EXPECT_EQ(netd_from_document(doc).primary_link, PrimaryLink::Lan);
    doc["priorities"]["wwan"]["priority"] = 1;
    EXPECT_EQ(netd_from_document(doc).primary_link, PrimaryLink::Lan);

    struct PingCase {
        const char* text;
        bool usable;
    };
    const PingCase pings[] = {
        {R"({"ip": "8.8.4.4", "interval": 0})", false},
        {R"({"ip": "8.8.4.4", "ip2": "bad"})", false},
        {R"({"ip": "8.8.4.4", "ip2": " "})", true},
        {R"({"ip": 5})", false},
        {R"({"ip": "8.8.4.4", "interval": -5})", true},
        {R"({"ip": "8.8.4.4", "error": 4294967296})", true},
        {R"([1])", false},
    };
    for (const auto& p : pings) {
        Value v = json::parse(p.text).value();
        EXPECT_EQ(ping_from_document(&v).has_value(), p.usable) << p.text;
    }
    // Any shape at all reads as settings.
    for (const char* text : {"{}", "[]", "null", R"({"interfaces": 5})", R"({"interfaces": {"lan": []}})"}) {
        Value v = json::parse(text).value();
        EXPECT_EQ(json::to_json(netd_from_document(v)), json::to_json(netd_defaults())) << text;
    }
}

}  // namespace
}  // namespace tavik::netd

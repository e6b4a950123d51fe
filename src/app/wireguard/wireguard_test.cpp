#include <gtest/gtest.h>

#include "wireguard/wireguard.hpp"

namespace tavik::wireguard {
namespace {

const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kKey2 = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kKey3 = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

TunnelValues good() { return TunnelValues{"10.8.0.2/24", kKey, std::nullopt, "vpn.example.com:51820", "10.8.0.0/24", 25}; }

TEST(WireguardChecks, FirstFailureWins) {
    struct Case {
        const char* label;
        void (*change)(TunnelValues&);
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"good", [](TunnelValues&) {}, std::nullopt},
        {"host address", [](TunnelValues& v) { v.address = "10.8.0.2/32"; }, std::nullopt},
        {"no prefix", [](TunnelValues& v) { v.address = "10.8.0.2"; }, "invalidAddress"},
        {"prefix 33", [](TunnelValues& v) { v.address = "10.8.0.2/33"; }, "invalidAddress"},
        {"ipv6", [](TunnelValues& v) { v.address = "fd00::2/64"; }, "invalidAddress"},
        {"empty", [](TunnelValues& v) { v.address = ""; }, "invalidAddress"},
        {"key 43", [](TunnelValues& v) { v.peer_public_key = kKey.substr(1); }, "invalidPeerPublicKey"},
        {"key 45", [](TunnelValues& v) { v.peer_public_key = "A" + kKey; }, "invalidPeerPublicKey"},
        {"key alphabet", [](TunnelValues& v) { v.peer_public_key[3] = '-'; }, "invalidPeerPublicKey"},
        {"key trailing bits", [](TunnelValues& v) { v.peer_public_key[42] = 'l'; }, "invalidPeerPublicKey"},
        {"ipv4 endpoint", [](TunnelValues& v) { v.endpoint = "192.0.2.1:51820"; }, std::nullopt},
        {"port 0", [](TunnelValues& v) { v.endpoint = "vpn.example.com:0"; }, "invalidEndpoint"},
        {"port 65536", [](TunnelValues& v) { v.endpoint = "vpn.example.com:65536"; }, "invalidEndpoint"},
        {"no port", [](TunnelValues& v) { v.endpoint = "vpn.example.com"; }, "invalidEndpoint"},
        {"label dash", [](TunnelValues& v) { v.endpoint = "-vpn.example.com:1"; }, "invalidEndpoint"},
        {"underscore", [](TunnelValues& v) { v.endpoint = "vpn_1.example.com:1"; }, "invalidEndpoint"},
        {"bracketed ipv6", [](TunnelValues& v) { v.endpoint = "[::1]:51820"; }, "invalidEndpoint"},
        {"bare ipv6", [](TunnelValues& v) { v.endpoint = "::1:51820"; }, "invalidEndpoint"},
        {"line break in host", [](TunnelValues& v) { v.endpoint = "a\nb:1"; }, "invalidEndpoint"},
        {"ips spaced", [](TunnelValues& v) { v.allowed_ips = "10.8.0.0/24 , ,192.168.0.0/16"; }, std::nullopt},
        {"ips ipv6", [](TunnelValues& v) { v.allowed_ips = "10.8.0.0/24, ::/0"; }, "invalidAllowedIps"},
        {"ips line break", [](TunnelValues& v) { v.allowed_ips = "10.8.0.0/24,\n10.9.0.0/24"; }, "invalidAllowedIps"},
        {"ips empty", [](TunnelValues& v) { v.allowed_ips = ""; }, "invalidAllowedIps"},
        {"keepalive 0", [](TunnelValues& v) { v.persistent_keepalive = 0; }, "invalidPersistentKeepalive"},
        {"keepalive huge", [](TunnelValues& v) { v.persistent_keepalive = UINT64_MAX; }, std::nullopt},
        {"psk good", [](TunnelValues& v) { v.peer_preshared_key = kKey2; }, std::nullopt},
        {"psk bad", [](TunnelValues& v) { v.peer_preshared_key = "abc"; }, "invalidPeerPresharedKey"},
        {"psk mask alone", [](TunnelValues& v) { v.peer_preshared_key = "***"; }, "invalidPeerPresharedKey"},
    };
    for (const auto& c : cases) {
        TunnelValues v = good();
        c.change(v);
        EXPECT_EQ(validate_wireguard_request(v), c.code) << c.label;
    }
}

TEST(WireguardChecks, NormalisationAndAudit) {
    WireguardRequest r{" 10.8.0.2/24 ", "h:1", kKey, std::string("  "), " 10.0.0.0/8 ", std::nullopt};
    TunnelValues v = normalize_request(r);
    EXPECT_EQ(v.address, "10.8.0.2/24");
    EXPECT_EQ(v.allowed_ips, "10.0.0.0/8");
    EXPECT_FALSE(v.peer_preshared_key);
    auto audited = audit_value(r);
    EXPECT_EQ(audited["peerPresharedKey"], "***");  // even a blank one
    EXPECT_TRUE(audited["persistentKeepalive"].is_null());
    r.peer_preshared_key.reset();
    EXPECT_TRUE(audit_value(r)["peerPresharedKey"].is_null());
    r.peer_preshared_key = kKey2;
    EXPECT_EQ(audit_value(r).dump().find(kKey2), std::string::npos);
}

TEST(WireguardFile, TextAndReadingBack) {
    WireguardConfig c{good(), kKey2, std::nullopt};
    c.values.peer_preshared_key = kKey;
    const std::string text = conf_file_text(c);
    EXPECT_EQ(text, "[Interface]\nAddress = 10.8.0.2/24\nPrivateKey = " + kKey2 + "\n\n[Peer]\nPublicKey = " + kKey +
                        "\nPresharedKey = " + kKey +
                        "\nEndpoint = vpn.example.com:51820\nAllowedIPs = 10.8.0.0/24\nPersistentKeepalive = 25\n");
    FileValues f = parse_conf_text(text);
    EXPECT_EQ(f.address, "10.8.0.2/24");
    EXPECT_EQ(f.private_key, kKey2);
    EXPECT_EQ(f.peer_preshared_key, kKey);
    EXPECT_EQ(f.persistent_keepalive, 25u);
    EXPECT_EQ(private_key_in(text), kKey2);

    c.values.peer_preshared_key.reset();
    c.values.persistent_keepalive.reset();
    const std::string bare = conf_file_text(c);
    EXPECT_EQ(bare.find("PresharedKey"), std::string::npos);
    EXPECT_EQ(bare.find("PersistentKeepalive"), std::string::npos);

    FileValues odd = parse_conf_text(
        "# c\n[Peer]\n  Address=1.2.3.4/8 \naddress = x\nnoequals\nPersistentKeepalive = abc\nPresharedKey =\r\n"
        "Address = 5.6.7.8/8\n");
    EXPECT_EQ(odd.address, "5.6.7.8/8");
    EXPECT_FALSE(odd.persistent_keepalive);
    EXPECT_EQ(odd.peer_preshared_key, "");
    EXPECT_EQ(private_key_in("PrivateKey =  \nPrivateKeyX = k1\nPrivateKey = k2\n"), "k1");
    EXPECT_EQ(private_key_in("Address = 1\n"), std::nullopt);
}

TEST(WireguardFile, StatesNeverShowKeys) {
    WireguardConfig c{good(), kKey2, std::string("PUB")};
    c.values.peer_preshared_key = kKey3;
    auto s = state_of(c);
    EXPECT_EQ(s["peerPresharedKey"], "***");
    EXPECT_EQ(s["publicKey"], "PUB");
    EXPECT_EQ(s["persistentKeepalive"], 25u);
    EXPECT_EQ(s.dump().find(kKey2), std::string::npos);
    EXPECT_EQ(s.dump().find(kKey3), std::string::npos);
    EXPECT_FALSE(empty_state(false).contains("invalid"));
    EXPECT_EQ(empty_state(true)["invalid"], true);
    EXPECT_FALSE(empty_state(true).contains("publicKey"));
}

}  // namespace
}  // namespace tavik::wireguard

#include "netd/settings.hpp"

#include "common/text.hpp"

namespace tavik::netd {
namespace {
bool is_ipv4(std::string_view text) { return parse_ipv4(trim_space(text)).has_value(); }

std::uint32_t ipv4_of(std::string_view text) { return ipv4_number(*parse_ipv4(trim_space(text))); }

bool blank(std::string_view text) { return trim_space(text).empty(); }

void default_if_blank(std::string& field, const std::string& fallback) {
    if (blank(field)) field = fallback;
}
}  // namespace

PingSettings default_ping() { return PingSettings{"1.1.1.1", std::nullopt, 300, 3}; }

NetdSettings netd_defaults() {
    NetdSettings s;
    s.lan.is_static = false;
    s.lan.address = "192.168.2.127";
    s.lan.netmask = "255.255.255.0";
    s.lan.gateway = "192.168.2.1";
    s.lan.dns = "1.1.1.1";
    s.lan.dns2 = "8.8.8.8";
    s.wwan.enabled = false;
    s.wwan.apn = "internet";
    s.wwan.ping = default_ping();
    s.primary_link = PrimaryLink::Lan;
    return s;
}

std::optional<std::string> validate_ping(const PingSettings& ping, const char* code) {
    const bool ip_ok = !blank(ping.ip) && is_ipv4(ping.ip);
    const bool ip2_ok = !ping.ip2 || blank(*ping.ip2) || is_ipv4(*ping.ip2);
    if (ip_ok && ip2_ok && ping.interval != 0 && ping.error != 0) return std::nullopt;
    return std::string(code);
}

std::optional<std::string> validate_netd_request(const NetdSettings& s) {
    const LanSettings& lan = s.lan;
    if (lan.is_static) {
        if (blank(lan.address) || !is_ipv4(lan.address)) return "invalid_address";
        if (!is_ipv4(lan.netmask)) return "invalid_netmask";
        const std::uint32_t mask = ipv4_of(lan.netmask);
        // A mask is one unbroken run of set bits from the top.
        if (mask == 0 || ((mask - 1) | mask) != 0xFFFFFFFFu) return "invalid_netmask";
        if (!blank(lan.gateway) && !is_ipv4(lan.gateway)) return "invalid_gateway";
        if (!blank(lan.dns) && !is_ipv4(lan.dns)) return "invalid_dns";
        if (!blank(lan.dns2) && !is_ipv4(lan.dns2)) return "invalid_dns2";
    }
    if (s.wwan.enabled) {
        if (auto e = validate_ping(s.wwan.ping, "invalid_wwan_ping")) return e;
    }
    if (lan.services.share && !lan.is_static) return "invalid_share_requires_static";
    if (lan.services.dhcp) {
        if (!lan.is_static) return "invalid_share_requires_static";
        if (!is_ipv4(lan.services.range_start)) return "invalid_share_range_start";
        if (!is_ipv4(lan.services.range_end)) return "invalid_share_range_end";
        const std::uint32_t mask = ipv4_of(lan.netmask);
        const std::uint32_t net = ipv4_of(lan.address) & mask;
        const std::uint32_t start = ipv4_of(lan.services.range_start);
        const std::uint32_t end = ipv4_of(lan.services.range_end);
        if ((start & mask) != net || (end & mask) != net) return "invalid_share_range_subnet";
        if (start > end) return "invalid_share_range";
    }
    return std::nullopt;
}

NetdSettings normalize_netd_settings(NetdSettings s) {
    const NetdSettings d = netd_defaults();
    default_if_blank(s.lan.address, d.lan.address);
    default_if_blank(s.lan.netmask, d.lan.netmask);
    default_if_blank(s.lan.gateway, d.lan.gateway);
    default_if_blank(s.lan.dns, d.lan.dns);
    default_if_blank(s.lan.dns2, d.lan.dns2);
    default_if_blank(s.wwan.apn, d.wwan.apn);
    if (validate_ping(s.wwan.ping, "")) s.wwan.ping = default_ping();
    if (s.lan.ping && validate_ping(*s.lan.ping, "")) s.lan.ping.reset();
    if (!s.wwan.enabled) s.primary_link = PrimaryLink::Lan;
    return s;
}

}  // namespace tavik::netd

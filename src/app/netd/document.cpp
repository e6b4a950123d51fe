#include "netd/document.hpp"

#include <cstdint>
#include <limits>

#include "common/text.hpp"

namespace tavik::netd {
namespace {
using json::Value;

const Value* member(const Value* v, const char* key) {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

const Value* at(const Value& doc, std::initializer_list<const char*> keys) {
    const Value* v = &doc;
    for (const char* k : keys) {
        v = member(v, k);
        if (!v) return nullptr;
    }
    return v;
}

void take_string(const Value* v, std::string& out) {
    if (v && v->is_string()) out = v->get<std::string>();
}

void take_bool(const Value* v, bool& out) {
    if (v && v->is_boolean()) out = v->get<bool>();
}

// A non-negative JSON integer, or nothing.
std::optional<std::uint64_t> non_negative(const Value* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> signed_integer(const Value* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}
}  // namespace

Value ping_to_json(const PingSettings& ping) {
    Value p = Value::object();
    p["error"] = static_cast<std::uint64_t>(ping.error);
    p["interval"] = ping.interval;
    p["ip"] = ping.ip;
    if (ping.ip2) {
        std::string_view ip2 = trim_space(*ping.ip2);
        if (!ip2.empty()) p["ip2"] = std::string(ip2);
    }
    return p;
}

Value build_netd_document(const NetdSettings& s) {
    std::optional<Value> lan_ping;
    if (s.lan.ping) lan_ping = ping_to_json(*s.lan.ping);

    Value configurations = Value::object();
    if (s.lan.is_static) {
        Value conf{{"mode", "static"},
                   {"netconf",
                    {{"address", s.lan.address},
                     {"dns", s.lan.dns},
                     {"dns2", s.lan.dns2},
                     {"gateway", s.lan.gateway},
                     {"netmask", s.lan.netmask}}}};
        if (lan_ping) conf["ping"] = *lan_ping;
        configurations["static"] = std::move(conf);
        configurations["dynamic"] = nullptr;
    } else {
        Value conf{{"mode", "dynamic"}};
        if (lan_ping) conf["ping"] = *lan_ping;
        configurations["dynamic"] = std::move(conf);
        configurations["static"] = nullptr;
    }

    Value wwan_iface = nullptr;
    Value wwan_priority = nullptr;
    std::uint64_t p = 0;
    if (s.wwan.enabled) {
        wwan_iface = Value{{"configurations", {{"lte", {{"apn", s.wwan.apn}, {"ping", ping_to_json(s.wwan.ping)}}}}},
                           {"device",
                            {{"disable", "pindset pcie_power off"},
                             {"enable", "pindset pcie_power on"},
                             {"usbDevice", "1-2"}}},
                           {"type", "rndis"}};
        p = static_cast<std::uint64_t>(s.primary_link);
        wwan_priority = Value{{"configuration", "lte"}, {"priority", 1 - p}};
    }

    Value lan_iface{{"configurations", std::move(configurations)}, {"device", {{"name", "eth0"}}}, {"type", "lan"}};
    if (s.lan.services.share || s.lan.services.dhcp) {
        lan_iface["services"] = Value{{"dhcp", s.lan.services.dhcp},
                                      {"rangeEnd", s.lan.services.range_end},
                                      {"rangeStart", s.lan.services.range_start},
                                      {"share", s.lan.services.share}};
    }
    Value lan_priority{
        {"configuration", s.lan.is_static ? "static" : "dynamic"}, {"interface", "eth0"}, {"priority", p}};

    Value doc = Value::object();
    doc["actions"] = Value{{"down", {{"type", "down"}}}, {"up", {{"type", "up"}}}};
    doc["interfaces"] = Value{{"lan", std::move(lan_iface)}, {"wwan", std::move(wwan_iface)}};
    doc["priorities"] = Value{{"lan", std::move(lan_priority)}, {"wwan", std::move(wwan_priority)}};
    return doc;
}

std::optional<PingSettings> ping_from_document(const Value* value) {
    if (!value) return std::nullopt;
    const Value* ip = member(value, "ip");
    if (!ip) ip = member(value, "host");
    if (!ip || !ip->is_string()) return std::nullopt;
    const std::string& ip_text = ip->get_ref<const std::string&>();
    std::string_view trimmed = trim_space(ip_text);
    if (trimmed.empty() || !parse_ipv4(trimmed)) return std::nullopt;
    PingSettings ping;
    ping.ip = std::string(trimmed);
    if (const Value* ip2 = member(value, "ip2"); ip2 && ip2->is_string()) {
        std::string_view t2 = trim_space(ip2->get_ref<const std::string&>());
        if (!t2.empty()) {
            if (!parse_ipv4(t2)) return std::nullopt;
            ping.ip2 = std::string(t2);
        }
    }
    ping.interval = non_negative(member(value, "interval")).value_or(300);
    // An "error" past 32 bits is no count the daemon could mean: the default.
    auto error = non_negative(member(value, "error"));
    ping.error = error && *error <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*error) : 3;
    if (ping.interval == 0 || ping.error == 0) return std::nullopt;
    return ping;
}

NetdSettings netd_from_document(const Value& doc) {
    NetdSettings s = netd_defaults();

    const Value* wwan = at(doc, {"interfaces", "wwan"});
    if (wwan && !wwan->is_null()) {
        s.wwan.enabled = true;
        if (const Value* confs = member(wwan, "configurations")) {
            const Value* chosen = nullptr;
            const Value* name = at(doc, {"priorities", "wwan", "configuration"});
            if (name && name->is_string()) chosen = member(confs, name->get_ref<const std::string&>().c_str());
            if (!chosen) chosen = member(confs, "lte");
            if (!chosen) chosen = member(confs, "operator");
            if (chosen && !chosen->is_null()) {
                take_string(member(chosen, "apn"), s.wwan.apn);
                if (auto ping = ping_from_document(member(chosen, "ping"))) s.wwan.ping = *ping;
            }
        }
    }

    const Value* st = at(doc, {"interfaces", "lan", "configurations", "static"});
    if (st && !st->is_null()) {
        s.lan.is_static = true;
        const Value* netconf = member(st, "netconf");
        take_string(member(netconf, "address"), s.lan.address);
        take_string(member(netconf, "netmask"), s.lan.netmask);
        take_string(member(netconf, "gateway"), s.lan.gateway);
        take_string(member(netconf, "dns"), s.lan.dns);
        take_string(member(netconf, "dns2"), s.lan.dns2);
        if (auto ping = ping_from_document(member(st, "ping"))) s.lan.ping = *ping;
    }
    const Value* dyn = at(doc, {"interfaces", "lan", "configurations", "dynamic"});
    if (dyn && !dyn->is_null()) {
        if (auto ping = ping_from_document(member(dyn, "ping"))) s.lan.ping = *ping;
    }

    if (const Value* services = at(doc, {"interfaces", "lan", "services"})) {
        take_bool(member(services, "share"), s.lan.services.share);
        take_bool(member(services, "dhcp"), s.lan.services.dhcp);
        take_string(member(services, "rangeStart"), s.lan.services.range_start);
        take_string(member(services, "rangeEnd"), s.lan.services.range_end);
    }

    s.primary_link = PrimaryLink::Lan;
    if (s.wwan.enabled) {
        auto wp = signed_integer(at(doc, {"priorities", "wwan", "priority"}));
        auto lp = signed_integer(at(doc, {"priorities", "lan", "priority"}));
        if (wp && lp && *wp < *lp) s.primary_link = PrimaryLink::Modem;
    }
    return s;
}

std::string netd_file_text(const Value& document) { return json::to_pretty(document); }

}  // namespace tavik::netd

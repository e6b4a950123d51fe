// Settings files an administrator (or anyone with shell access) may edit by
// hand, read back by the network administration routes. The first byte picks
// the reader; what reads cleanly must also survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"
#include "main/admin_files.hpp"
#include "netd/document.hpp"
#include "routing/routing.hpp"
#include "wireguard/wireguard.hpp"

using namespace tavik;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}

void routes(std::string_view text) {
    auto parsed = routing::parse_routes_text(text);
    if (!parsed) return;
    (void)routing::validate_routes(*parsed);
    auto again = routing::parse_routes_text(routing::routes_file_text(*parsed));
    check(again && again->size() == parsed->size());
    for (std::size_t i = 0; i < parsed->size(); ++i) check((*again)[i].iface == (*parsed)[i].iface);
}

void firewall(std::string_view text) {
    auto table = parse_firewall_text(text);
    if (!table) return;
    auto again = parse_firewall_text(firewall_file_text(*table));
    check(again && *again == *table);
}

void ssh_keys(std::string_view text) {
    auto keys = parse_ssh_keys_text(text);
    if (!keys) return;
    for (const auto& k : *keys)
        if (check_ssh_key(k)) return;
    auto again = parse_ssh_keys_text(ssh_keys_file_text(*keys));
    check(again && again->size() == keys->size());
}

void chrony(std::string_view text) {
    auto servers = normalize_ntp_servers(parse_chrony_text(text));
    if (!servers || servers->empty()) return;
    check(parse_chrony_text(chrony_file_text(*servers)) == *servers);
}

void wireguard_conf(std::string_view text) {
    using namespace tavik::wireguard;
    (void)private_key_in(text);
    FileValues f = parse_conf_text(text);
    if (!f.private_key || !f.address || !f.peer_public_key || !f.endpoint || !f.allowed_ips) return;
    WireguardConfig c{TunnelValues{*f.address, *f.peer_public_key, f.peer_preshared_key, *f.endpoint, *f.allowed_ips,
                                   f.persistent_keepalive},
                      *f.private_key, std::nullopt};
    if (validate_wireguard_request(c.values) || f.private_key->find_first_of("\r\n") != std::string::npos) return;
    if (c.values.peer_preshared_key && c.values.peer_preshared_key->empty()) c.values.peer_preshared_key.reset();
    FileValues back = parse_conf_text(conf_file_text(c));
    check(back.address == f.address && back.allowed_ips == f.allowed_ips && back.endpoint == f.endpoint);
    (void)state_of(c);
}

void netd_document(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return;
    auto settings = netd::normalize_netd_settings(netd::netd_from_document(*doc));
    auto file = netd::netd_file_text(netd::build_netd_document(settings));
    check(json::parse(file).ok());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: routes(text); break;
        case 1: firewall(text); break;
        case 2: ssh_keys(text); break;
        case 3: chrony(text); break;
        case 4: wireguard_conf(text); break;
        default: netd_document(text); break;
    }
    return 0;
}

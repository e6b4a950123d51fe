#pragma once
// Settings files of outside services that only the administrative routes
// touch: TCP port rules, SSH public keys and NTP servers. The records, their
// checks and the text forms; the handlers do the file work.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace tavik {

// ---- Firewall ports ("firewall_tcp.conf")
inline constexpr const char* kFirewallFile = "firewall_tcp.conf";

struct FirewallRule {
    std::uint16_t port = 0;
    std::string action;
};
struct FirewallRequest {
    std::vector<FirewallRule> ports;
};
constexpr auto json_record(const FirewallRule*) {
    return json::record("FirewallRule", json::field<&FirewallRule::port>("port"),
                        json::field<&FirewallRule::action>("action"));
}
constexpr auto json_record(const FirewallRequest*) {
    return json::record("FirewallRequest", json::field<&FirewallRequest::ports>("ports"));
}

// Port to "ACCEPT" or "DROP"; a later rule of a port replaces an earlier one.
using FirewallTable = std::map<std::uint16_t, std::string>;

Status check_port(std::uint16_t port);                   // "invalidPort"
Result<std::string> parse_action(std::string_view text);  // "ACCEPT"/"DROP" or "invalidAction"
// The request's rules in order; the first failing code.
Result<FirewallTable> firewall_table(const std::vector<FirewallRule>& rules);
// The file's rules; codes "invalidLine", "invalidPort", "invalidAction".
Result<FirewallTable> parse_firewall_text(std::string_view text);
std::string firewall_file_text(const FirewallTable& table);

// ---- SSH keys ("authorized_keys")
inline constexpr const char* kSshKeysFile = "authorized_keys";

struct SshKey {
    std::string key_type;
    std::string key_data;
    std::string comment;
};
constexpr auto json_record(const SshKey*) {
    return json::record("SshKey", json::field<&SshKey::key_type>("key_type"),
                        json::field<&SshKey::key_data>("key_data"), json::field<&SshKey::comment>("comment"));
}

// The error text of the first failed check, e.g. "invalid key type: ed25519".
std::optional<std::string> check_ssh_key(const SshKey& key);
// Comment lines and blank lines are skipped; "invalid line: missing key data".
Result<std::vector<SshKey>> parse_ssh_keys_text(std::string_view text);
std::string ssh_keys_file_text(const std::vector<SshKey>& keys);

// ---- NTP servers (the file named by chronyFile)
inline constexpr const char* kDefaultNtpServer = "pool.ntp.org";
inline constexpr std::size_t kMaxNtpServers = 4;

struct ChronySettings {
    std::vector<std::string> servers;
};
constexpr auto json_record(const ChronySettings*) {
    return json::record("ChronySettings", json::field<&ChronySettings::servers>("servers"));
}

// Trimmed, blank entries dropped; "too_many_servers" or "invalid_server".
Result<std::vector<std::string>> normalize_ntp_servers(const std::vector<std::string>& servers);
std::string chrony_file_text(const std::vector<std::string>& servers);
std::vector<std::string> parse_chrony_text(std::string_view text);

}  // namespace tavik

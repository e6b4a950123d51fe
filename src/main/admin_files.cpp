#include "main/admin_files.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tavik {
namespace {
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

// ---- Firewall ports

Status check_port(std::uint16_t port) {
    if (port == 0) return err("invalidPort");
    return {};
}

Result<std::string> parse_action(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper != "ACCEPT" && upper != "DROP") return err("invalidAction");
    return upper;
}

Result<FirewallTable> firewall_table(const std::vector<FirewallRule>& rules) {
    FirewallTable table;
    for (const auto& rule : rules) {
        if (auto p = check_port(rule.port); !p) return err(p.error());
        auto action = parse_action(rule.action);
        if (!action) return err(action.error());
        table[rule.port] = std::move(*action);
    }
    return table;
}

Result<FirewallTable> parse_firewall_text(std::string_view text) {
    FirewallTable table;
    for (std::string_view line : split_lines(text)) {
        line = trim_space(line);
        if (line.empty()) continue;
        auto fields = split_space(line);
        if (fields.size() < 2) return err("invalidLine");
        auto port = parse_unsigned(fields[0], 65535);
        if (!port) return err("invalidPort");
        auto action = parse_action(fields[1]);
        if (!action) return err(action.error());
        if (auto p = check_port(static_cast<std::uint16_t>(*port)); !p) return err(p.error());
        table[static_cast<std::uint16_t>(*port)] = std::move(*action);
    }
    return table;
}

std::string firewall_file_text(const FirewallTable& table) {
    std::string out;
    for (const auto& [port, action] : table) fmt::format_to(std::back_inserter(out), "{} {}\n", port, action);
    return out;
}

// ---- SSH keys

namespace {
// What a key comment must not hold: a line break would start a line of its own
// in authorized_keys, and other control characters are read differently by
// different tools. The text is valid UTF-8 (the JSON reader checked it), so
// C1 characters are the pairs C2 80..C2 9F.
std::optional<std::string> comment_fault(std::string_view c) {
    constexpr std::string_view kSeparators[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};  // NEL, LS, PS
    if (c.find_first_of("\r\n") != std::string_view::npos) return std::string("comment contains newline");
    for (std::string_view sep : kSeparators)
        if (c.find(sep) != std::string_view::npos) return std::string("comment contains newline");
    for (std::size_t i = 0; i < c.size(); ++i) {
        const auto u = static_cast<unsigned char>(c[i]);
        const bool c1 = u == 0xC2 && i + 1 < c.size() && static_cast<unsigned char>(c[i + 1]) < 0xA0;
        if (u < 0x20 || u == 0x7F || c1) return std::string("comment contains control character");
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> check_ssh_key(const SshKey& key) {
    const std::string& type = key.key_type;
    bool type_ok = type.starts_with("ssh-") || type.starts_with("ecdsa-sha2-");
    for (unsigned char c : type)
        if (c < 0x20 || c == 0x7F) type_ok = false;
    if (!type_ok || has_space(type)) return "invalid key type: " + type;
    if (key.key_data.empty()) return std::string("invalid key data: empty");
    for (char c : key.key_data)
        if (!ascii_alnum(c) && c != '+' && c != '/' && c != '=') return std::string("invalid key data: not base64");
    return comment_fault(key.comment);
}

Result<std::vector<SshKey>> parse_ssh_keys_text(std::string_view text) {
    std::vector<SshKey> keys;
    for (std::string_view line : split_lines(text)) {
        line = trim_space(line);
        if (line.empty() || line.starts_with('#')) continue;
        SshKey key;
        const auto first = line.find(' ');
        key.key_type = std::string(line.substr(0, first));
        if (first == std::string_view::npos) return err("invalid line: missing key data");
        std::string_view rest = line.substr(first + 1);
        const auto second = rest.find(' ');
        key.key_data = std::string(rest.substr(0, second));
        if (second != std::string_view::npos) key.comment = std::string(rest.substr(second + 1));
        keys.push_back(std::move(key));
    }
    return keys;
}

std::string ssh_keys_file_text(const std::vector<SshKey>& keys) {
    std::string out;
    for (const auto& k : keys) fmt::format_to(std::back_inserter(out), "{} {} {}\n", k.key_type, k.key_data, k.comment);
    return out;
}

// ---- NTP servers

Result<std::vector<std::string>> normalize_ntp_servers(const std::vector<std::string>& servers) {
    std::vector<std::string> kept;
    for (const auto& s : servers) {
        std::string_view t = trim_space(s);
        if (!t.empty()) kept.emplace_back(t);
    }
    if (kept.size() > kMaxNtpServers) return err("too_many_servers");
    for (const auto& s : kept) {
        bool ok = s.size() <= 253 && (ascii_alnum(s[0]) || s[0] == ':');
        for (char c : s)
            if (!ascii_alnum(c) && c != ':' && c != '-' && c != '.') ok = false;
        if (!ok) return err("invalid_server");
    }
    return kept;
}

std::string chrony_file_text(const std::vector<std::string>& servers) {
    std::string out = "# Generated by tavik-app - do not edit\n";
    for (const auto& s : servers) fmt::format_to(std::back_inserter(out), "pool {} iburst\n", s);
    out += "driftfile /var/lib/chrony/drift\nmakestep 1.0 3\nrtcsync\n";
    return out;
}

std::vector<std::string> parse_chrony_text(std::string_view text) {
    std::vector<std::string> servers;
    for (std::string_view line : split_lines(text)) {
        auto words = split_space(line);
        if (words.size() >= 2 && (words[0] == "pool" || words[0] == "server")) servers.emplace_back(words[1]);
    }
    return servers;
}

}  // namespace tavik

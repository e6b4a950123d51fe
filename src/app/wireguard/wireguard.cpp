#include "wireguard/wireguard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/file_util.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "foundation/base64.hpp"
#include "foundation/utf8.hpp"
#include "process/process.hpp"

namespace tavik::wireguard {
namespace {

constexpr std::chrono::milliseconds kWgTimeout{10'000};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!ascii_alnum(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_endpoint(std::string_view endpoint) {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return false;
    auto port = parse_unsigned(endpoint.substr(colon + 1), 65535);
    if (!port || *port == 0) return false;
    std::string_view host = endpoint.substr(0, colon);
    return parse_ipv4(host).has_value() || is_host_name(host);
}

bool is_allowed_ips(std::string_view text) {
    if (trim_space(text).empty() || text.find_first_of("\r\n") != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        std::string_view item =
            trim_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty() && !is_ipv4_cidr(item)) return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

// The cache spares reading the file and running `wg` while the file's time
// and size stay as they were when the configuration was stored.
struct FileStamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    std::int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

struct CacheSlot {
    WireguardConfig config;
    FileStamp stamp;
};

std::mutex cache_mutex;
std::optional<CacheSlot> cache;

Result<FileStamp> stamp_of(const std::string& path, bool* missing = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (missing) *missing = errno == ENOENT;
        return err(last_os_error());
    }
    return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(st.st_size)};
}

// The file as UTF-8 text; missing is told apart from unreadable.
Result<std::optional<std::string>> read_conf(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::optional<std::string>{};
        return err(bytes.error());
    }
    if (!utf8_valid(*bytes)) return err("stream did not contain valid UTF-8");
    return std::optional<std::string>{std::move(*bytes)};
}

}  // namespace

bool is_ipv4_cidr(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    if (!parse_ipv4(text.substr(0, slash))) return false;
    auto prefix = parse_unsigned(text.substr(slash + 1), 255);
    return prefix && *prefix <= 32;
}

bool is_wireguard_key(std::string_view text) {
    // 32 bytes are 44 characters ending in one "="; the strict decoder also
    // refuses the two unused bits of the last symbol set.
    if (text.size() != 44) return false;
    auto key = base64_decode(text);
    return key && key->size() == 32;
}

std::optional<std::string> validate_wireguard_request(const TunnelValues& v) {
    if (v.address.empty() || !is_ipv4_cidr(v.address)) return "invalidAddress";
    if (!is_wireguard_key(v.peer_public_key)) return "invalidPeerPublicKey";
    if (!is_endpoint(v.endpoint)) return "invalidEndpoint";
    if (!is_allowed_ips(v.allowed_ips)) return "invalidAllowedIps";
    if (v.persistent_keepalive && *v.persistent_keepalive == 0) return "invalidPersistentKeepalive";
    if (v.peer_preshared_key && !v.peer_preshared_key->empty() && !is_wireguard_key(*v.peer_preshared_key))
        return "invalidPeerPresharedKey";
    return std::nullopt;
}

TunnelValues normalize_request(const WireguardRequest& r) {
    TunnelValues v;
    v.address = trimmed(r.address);
    v.peer_public_key = trimmed(r.peer_public_key);
    v.endpoint = trimmed(r.endpoint);
    v.allowed_ips = trimmed(r.allowed_ips);
    if (r.peer_preshared_key && !trim_space(*r.peer_preshared_key).empty())
        v.peer_preshared_key = trimmed(*r.peer_preshared_key);
    v.persistent_keepalive = r.persistent_keepalive;
    return v;
}

nlohmann::json audit_value(const WireguardRequest& r) {
    nlohmann::json v{{"address", r.address},
                     {"peerPublicKey", r.peer_public_key},
                     {"peerPresharedKey", nullptr},
                     {"endpoint", r.endpoint},
                     {"allowedIps", r.allowed_ips},
                     {"persistentKeepalive", nullptr}};
    if (r.peer_preshared_key) v["peerPresharedKey"] = kMaskedKey;
    if (r.persistent_keepalive) v["persistentKeepalive"] = *r.persistent_keepalive;
    return v;
}

FileValues parse_conf_text(std::string_view text) {
    FileValues f;
    for (std::string_view line : split_lines(text)) {
        line = trim_space(line);
        if (line.empty() || line.starts_with('#') || line.starts_with('[')) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim_space(line.substr(0, eq));
        std::string value = trimmed(line.substr(eq + 1));
        if (key == "Address") f.address = std::move(value);
        else if (key == "PrivateKey") f.private_key = std::move(value);
        else if (key == "PublicKey") f.peer_public_key = std::move(value);
        else if (key == "PresharedKey") f.peer_preshared_key = std::move(value);
        else if (key == "Endpoint") f.endpoint = std::move(value);
        else if (key == "AllowedIPs") f.allowed_ips = std::move(value);
        else if (key == "PersistentKeepalive") {
            if (auto n = parse_unsigned(value, UINT64_MAX)) f.persistent_keepalive = *n;
        }
    }
    return f;
}

std::optional<std::string> private_key_in(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        line = trim_space(line);
        if (!line.starts_with("PrivateKey")) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view value = trim_space(line.substr(eq + 1));
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::string conf_file_text(const WireguardConfig& c) {
    const TunnelValues& v = c.values;
    std::string out = fmt::format("[Interface]\nAddress = {}\nPrivateKey = {}\n\n[Peer]\nPublicKey = {}\n", v.address,
                                  c.private_key, v.peer_public_key);
    if (v.peer_preshared_key) fmt::format_to(std::back_inserter(out), "PresharedKey = {}\n", *v.peer_preshared_key);
    fmt::format_to(std::back_inserter(out), "Endpoint = {}\nAllowedIPs = {}\n", v.endpoint, v.allowed_ips);
    if (v.persistent_keepalive)
        fmt::format_to(std::back_inserter(out), "PersistentKeepalive = {}\n", *v.persistent_keepalive);
    return out;
}

nlohmann::json state_of(const WireguardConfig& c) {
    const TunnelValues& v = c.values;
    nlohmann::json s{{"address", v.address},
                     {"peerPublicKey", v.peer_public_key},
                     {"peerPresharedKey", nullptr},
                     {"endpoint", v.endpoint},
                     {"allowedIps", v.allowed_ips},
                     {"persistentKeepalive", nullptr}};
    if (v.peer_preshared_key && !v.peer_preshared_key->empty()) s["peerPresharedKey"] = kMaskedKey;
    if (v.persistent_keepalive) s["persistentKeepalive"] = *v.persistent_keepalive;
    if (c.public_key) s["publicKey"] = *c.public_key;
    return s;
}

nlohmann::json empty_state(bool invalid) {
    nlohmann::json s{{"address", ""},          {"peerPublicKey", ""}, {"peerPresharedKey", nullptr},
                     {"endpoint", ""},         {"allowedIps", ""},    {"persistentKeepalive", nullptr}};
    if (invalid) s["invalid"] = true;
    return s;
}

Result<std::string> generate_private_key() {
    RunOptions options;
    options.timeout = kWgTimeout;
    options.input = std::string();
    auto run = run_program("wg", {"genkey"}, options);
    if (!run) return err("genkey_failed: " + run.error());
    if (!run->exited || run->status != 0) return err("genkey_failed");
    std::string key = trimmed(utf8_lossy(run->out));
    if (key.empty()) return err("genkey_empty");
    return key;
}

std::optional<std::string> derive_public_key(const std::string& private_key) {
    RunOptions options;
    options.timeout = kWgTimeout;
    options.input = private_key;
    auto run = run_program("wg", {"pubkey"}, options);
    if (!run || !run->exited || run->status != 0) return std::nullopt;
    std::string key = trimmed(utf8_lossy(run->out));
    if (key.empty()) return std::nullopt;
    return key;
}

Result<nlohmann::json> read_state() {
    const std::string path = kConfFile;
    bool missing = false;
    auto stamp = stamp_of(path, &missing);
    if (!stamp) {
        if (missing) return empty_state(false);
        return err("read_meta: " + stamp.error());
    }
    {
        std::lock_guard lock(cache_mutex);
        if (cache && cache->stamp == *stamp) return state_of(cache->config);
    }
    auto text = read_conf(path);
    if (!text) return err("read_conf: " + text.error());
    if (!*text) return empty_state(false);  // removed since the look at its time
    FileValues f = parse_conf_text(**text);
    if (!f.private_key || f.private_key->empty()) return empty_state(true);
    if (!f.address || !f.peer_public_key || !f.endpoint || !f.allowed_ips) return empty_state(true);
    WireguardConfig config;
    config.private_key = *f.private_key;
    config.values = TunnelValues{*f.address, *f.peer_public_key, f.peer_preshared_key, *f.endpoint, *f.allowed_ips,
                                 f.persistent_keepalive};
    if (validate_wireguard_request(config.values)) return empty_state(true);
    // Only a whole, valid configuration is worth a run of `wg`.
    config.public_key = derive_public_key(config.private_key);
    {
        std::lock_guard lock(cache_mutex);
        cache = CacheSlot{config, *stamp};
    }
    return state_of(config);
}

Status write_config(const WireguardRequest& request) {
    const std::string path = kConfFile;
    TunnelValues values = normalize_request(request);
    // Writers of the file take turns, so two first POSTs cannot each make a key.
    std::lock_guard file_lock(file_mutex(path));

    auto fail = [](const std::string& code) {
        console_err(fmt::format("[wireguard] write failed: {}\n", code));
        return err(code);
    };
    std::optional<std::string> stored;
    bool read_done = false;
    auto stored_text = [&]() -> Status {
        if (read_done) return {};
        read_done = true;
        auto text = read_conf(path);
        if (!text) return err("read_conf: " + text.error());
        stored = std::move(*text);
        return {};
    };

    // "***" sends back the key the answers masked: keep the stored one.
    if (values.peer_preshared_key == std::string(kMaskedKey)) {
        if (auto r = stored_text(); !r) return fail(r.error());
        std::optional<std::string> kept;
        if (stored) kept = parse_conf_text(*stored).peer_preshared_key;
        if (kept && !kept->empty()) values.peer_preshared_key = kept;
    }
    if (auto code = validate_wireguard_request(values)) return err(*code);

    // Only a file without a key line gets a new key; an unreadable file is
    // an error, never a reason to replace the key the peer knows.
    if (auto r = stored_text(); !r) return fail(r.error());
    WireguardConfig config;
    config.values = std::move(values);
    if (auto key = stored ? private_key_in(*stored) : std::nullopt) {
        config.private_key = std::move(*key);
    } else {
        auto made = generate_private_key();
        if (!made) return fail(made.error());
        config.private_key = std::move(*made);
    }
    config.public_key = derive_public_key(config.private_key);

    auto written = replace_settings_file(path, conf_file_text(config), 0600);
    if (!written) return fail((written.error().sync ? "sync_conf: " : "write_conf: ") + written.error().text);
    auto stamp = stamp_of(path);
    if (!stamp) return fail("read_meta: " + stamp.error());
    std::lock_guard lock(cache_mutex);
    cache = CacheSlot{std::move(config), *stamp};
    return {};
}

Status delete_config() {
    const std::string path = kConfFile;
    std::lock_guard file_lock(file_mutex(path));
    if (auto removed = remove_settings_file(path); !removed) return err("delete_conf: " + removed.error());
    std::lock_guard lock(cache_mutex);
    cache.reset();
    return {};
}

}  // namespace tavik::wireguard

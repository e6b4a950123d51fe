#include "main/admin_handlers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit_log/audit_log.hpp"
#include "auth/authorize.hpp"
#include "common/file_util.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "foundation/utf8.hpp"
#include "http/json_body.hpp"
#include "main/admin_files.hpp"
#include "netd/document.hpp"
#include "netd/settings.hpp"
#include "ping/ping.hpp"
#include "routing/routing.hpp"
#include "wireguard/wireguard.hpp"

namespace tavik {
namespace {

// Files that hold no secret are readable as the umask allows; key files are
// their owner's alone.
constexpr mode_t kPlainFileMode = 0666;
constexpr mode_t kKeyFileMode = 0600;

http::Response error_answer(int status, const std::string& text) {
    return http::Response::json(status, nlohmann::json{{"error", text}});
}

http::Response ok_answer() { return http::Response::json(200, nlohmann::json{{"status", "ok"}}); }

std::string acting_user(const http::Request& request) {
    const AuthUser* user = request.extension<AuthUser>();
    return user ? user->id : std::string();
}

// These routes are matched by their whole path, so the request's path is the
// route's own text and the audit entry names the route it came through.
void audit_post(const http::Request& request, const nlohmann::json& value) {
    audit_config_change(acting_user(request), "PO", request.path, value, 200);
}

template <class T>
nlohmann::json audit_value(const T& record) {
    return json::to_model(json::to_json(record));
}

// A settings file read whole as UTF-8 text. Absent is no failure.
struct FileText {
    bool missing = false;
    std::string text;
};

Result<FileText> read_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return FileText{true, {}};
        return err(last_os_error());
    }
    FileText out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            return err(os_error_text(saved));
        }
        if (n == 0) break;
        out.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utf8_valid(out.text)) return err("stream did not contain valid UTF-8");
    return out;
}

// Replaces the file whole under its write lock (through a symbolic link, keeping
// the owner and mode of the file it names); the failure as "{write}: {}" or
// "{sync}: {}".
Status write_settings(const std::string& path, std::string_view text, mode_t mode, const char* write_kind,
                      const char* sync_kind) {
    std::lock_guard lock(file_mutex(path));
    auto written = replace_settings_file(path, text, mode);
    if (!written) return err(fmt::format("{}: {}", written.error().sync ? sync_kind : write_kind, written.error().text));
    return {};
}

}  // namespace

// ---- Network daemon settings

http::Response netd_get(AppCell& cell, http::Request&) {
    std::shared_lock lock(cell.lock);
    auto file = read_text_file(cell.app.netd_file);
    if (!file) return error_answer(500, "readFailed: " + file.error());
    netd::NetdSettings settings = netd::netd_defaults();
    if (!file->missing) {
        auto doc = json::parse(file->text);
        if (!doc) return error_answer(500, "parseFailed: " + doc.error());
        settings = netd::normalize_netd_settings(netd::netd_from_document(*doc));
    }
    return http::Response::json_text(200, json::to_compact(json::to_json(settings)));
}

http::Response netd_post(AppCell& cell, http::Request& request) {
    auto body = http::json_body_as<netd::NetdSettings>(request);
    if (!body) return std::move(body.error());
    std::shared_lock lock(cell.lock);
    if (auto code = netd::validate_netd_request(*body)) return error_answer(400, *code);
    const nlohmann::json audited = audit_value(*body);
    const std::string text =
        netd::netd_file_text(netd::build_netd_document(netd::normalize_netd_settings(std::move(*body))));
    if (auto w = write_settings(cell.app.netd_file, text, kPlainFileMode, "writeFailed", "syncFailed"); !w)
        return error_answer(500, w.error());
    audit_post(request, audited);
    return ok_answer();
}

// ---- Extra routes

http::Response routing_get(http::Request&) {
    using routing::RouteError;
    auto file = read_text_file(routing::kRoutesFile);
    if (!file) return error_answer(500, RouteError{RouteError::Kind::Io, file.error()}.text());
    if (file->missing) return http::Response::json(200, nlohmann::json::array());
    auto routes = routing::parse_routes_text(file->text);
    if (!routes) return error_answer(routes.error().status(), routes.error().text());
    if (auto e = routing::validate_routes(*routes)) return error_answer(e->status(), e->text());
    return http::Response::json(200, audit_value(*routes));
}

http::Response routing_post(http::Request& request) {
    using routing::RouteError;
    auto body = http::json_body_as<std::vector<routing::ExtraRoute>>(request);
    if (!body) return std::move(body.error());
    const nlohmann::json audited = audit_value(*body);
    if (auto e = routing::validate_routes(*body)) return error_answer(e->status(), e->text());
    std::lock_guard lock(file_mutex(routing::kRoutesFile));
    auto written = replace_settings_file(routing::kRoutesFile, routing::routes_file_text(*body), kPlainFileMode);
    if (!written) return error_answer(500, RouteError{RouteError::Kind::Io, written.error().text}.text());
    audit_post(request, audited);
    return ok_answer();
}

// ---- Firewall ports

http::Response firewall_get(http::Request&) {
    auto file = read_text_file(kFirewallFile);
    if (!file) return error_answer(500, "readFailed: " + file.error());
    nlohmann::json ports = nlohmann::json::array();
    if (!file->missing) {
        auto table = parse_firewall_text(file->text);
        if (!table) return error_answer(500, table.error());
        for (const auto& [port, action] : *table) ports.push_back({{"action", action}, {"port", port}});
    }
    return http::Response::json(200, nlohmann::json{{"ports", std::move(ports)}});
}

http::Response firewall_post(http::Request& request) {
    auto body = http::json_body_as<FirewallRequest>(request);
    if (!body) return std::move(body.error());
    const nlohmann::json audited = audit_value(body->ports);
    auto table = firewall_table(body->ports);
    if (!table) return error_answer(400, table.error());
    if (auto w = write_settings(kFirewallFile, firewall_file_text(*table), kPlainFileMode, "writeFailed", "syncFailed");
        !w)
        return error_answer(500, w.error());
    audit_post(request, audited);
    return ok_answer();
}

// ---- SSH keys

http::Response ssh_keys_get(http::Request&) {
    auto file = read_text_file(kSshKeysFile);
    if (!file) return error_answer(500, "read_keys: " + file.error());
    if (file->missing) return http::Response::json(200, nlohmann::json::array());
    auto keys = parse_ssh_keys_text(file->text);
    if (!keys) return error_answer(500, keys.error());
    return http::Response::json(200, audit_value(*keys));
}

http::Response ssh_keys_post(http::Request& request) {
    auto body = http::json_body_as<std::vector<SshKey>>(request);
    if (!body) return std::move(body.error());
    const nlohmann::json audited = audit_value(*body);
    for (const auto& key : *body)
        if (auto e = check_ssh_key(key)) return error_answer(400, *e);
    if (auto w = write_settings(kSshKeysFile, ssh_keys_file_text(*body), kKeyFileMode, "write_keys", "sync_keys"); !w)
        return error_answer(500, w.error());
    audit_post(request, audited);
    return ok_answer();
}

// ---- NTP servers

http::Response chrony_get(AppCell& cell, http::Request&) {
    std::shared_lock lock(cell.lock);
    auto file = read_text_file(cell.app.chrony_file);
    if (!file) return error_answer(500, "readFailed: " + file.error());
    json::OrderedValue state = json::OrderedValue::object();
    if (file->missing) {
        state["servers"] = json::OrderedValue::array({kDefaultNtpServer});
        state["custom"] = false;
    } else {
        state["servers"] = parse_chrony_text(file->text);
        state["custom"] = true;
    }
    return http::Response::json_text(200, json::to_compact(state));
}

http::Response chrony_post(AppCell& cell, http::Request& request) {
    auto body = http::json_body_as<ChronySettings>(request);
    if (!body) return std::move(body.error());
    std::shared_lock lock(cell.lock);
    const std::string& path = cell.app.chrony_file;
    auto servers = normalize_ntp_servers(body->servers);
    if (!servers) return error_answer(400, servers.error());
    const nlohmann::json audited{{"servers", body->servers}};
    if (servers->empty()) {
        std::lock_guard file_lock(file_mutex(path));
        if (auto removed = remove_settings_file(path); !removed)
            return error_answer(500, "deleteFailed: " + removed.error());
    } else if (auto w = write_settings(path, chrony_file_text(*servers), kPlainFileMode, "writeFailed", "syncFailed");
               !w) {
        return error_answer(500, w.error());
    }
    audit_post(request, audited);
    return ok_answer();
}

// ---- WireGuard tunnel

http::Response wireguard_get(http::Request&) {
    auto state = wireguard::read_state();
    if (!state) return error_answer(500, state.error());
    return http::Response::json(200, *state);
}

http::Response wireguard_post(http::Request& request) {
    auto body = http::json_body_as<wireguard::WireguardRequest>(request);
    if (!body) return std::move(body.error());
    const nlohmann::json audited = wireguard::audit_value(*body);
    auto written = wireguard::write_config(*body);
    if (!written) return error_answer(written.error().starts_with("invalid") ? 400 : 500, written.error());
    audit_post(request, audited);
    return ok_answer();
}

http::Response wireguard_delete(http::Request& request) {
    auto removed = wireguard::delete_config();
    if (!removed) return error_answer(500, removed.error());
    audit_config_change(acting_user(request), "D", request.path, nullptr, 200);
    return ok_answer();
}

// ---- Ping

http::Response ping_post(http::Request& request) {
    auto body = http::json_body_as<ping::PingRequest>(request);
    if (!body) return std::move(body.error());
    if (!ping::valid_ping_target(body->target)) return error_answer(400, "invalid_target");
    auto result = ping::run_ping(body->target);
    if (!result) return error_answer(500, result.error());
    return http::Response::json(200, *result);
}

}  // namespace tavik

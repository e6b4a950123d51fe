// The bodies an anonymous client may send: password login, TOTP login, TOTP
// set-up and switch-off, and the password change, each through its route (the
// JSON body read into its record, then the handler) against a fresh store of
// five accounts: an administrator, a user with dashboards, one with TOTP on,
// one still in the legacy format (its first right password migrates it) and a
// disabled one. The first byte picks the route and the content type; the rest
// is the body, in which "$CODE" stands for the TOTP account's current code.
// A login succeeds only with an account's right password; a password changed
// logs in afterwards and the old one no longer does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_records.hpp"
#include "auth/login_api.hpp"
#include "auth/routes.hpp"
#include "auth/totp.hpp"
#include "auth_support.hpp"
#include "user/codec.hpp"

using namespace tavik;

namespace {

constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

const std::map<std::string, std::string>& passwords() {
    static const std::map<std::string, std::string> p = {{"admin", "admin-password"},
                                                         {"viewer", "viewer-password"},
                                                         {"otp", "otp-password"},
                                                         {"legacy", "legacy-password"},
                                                         {"off", "off-password"}};
    return p;
}

StoredUser account(const std::string& name, const std::string& role) {
    return fuzz_support::hashed_account(name, passwords().at(name), role);
}

// Hashed once: every input starts from copies.
const std::vector<StoredUser>& accounts() {
    static const std::vector<StoredUser> users = [] {
        std::vector<StoredUser> out;
        out.push_back(account("admin", "admin"));
        StoredUser viewer = account("viewer", "user");
        viewer.dashboards = DashboardMap{{"d1", "read"}, {"d2", "write"}, {"ghost", "read"}};
        out.push_back(viewer);
        StoredUser otp = account("otp", "admin");
        otp.totp = Totp{true, std::string(kSecret), std::nullopt, std::nullopt};
        out.push_back(otp);
        out.push_back(migrate_legacy_user(
            "legacy", LegacyUserData{sha256_hex("legacy:legacy-password"), "Old", true}));
        StoredUser off = account("off", "user");
        off.enabled = false;
        out.push_back(off);
        return out;
    }();
    return users;
}

const nlohmann::json& model() {
    static const nlohmann::json m = nlohmann::json::parse(
        R"({"dashboards":{"conf":{"d1":{"title":"One","order":2},"d2":{"title":"Two","order":-1},"d3":{"order":"x"}}}})");
    return m;
}

Result<nlohmann::json> model_get(std::string_view path) {
    const nlohmann::json::json_pointer pointer{std::string(path)};
    if (!model().contains(pointer)) return err("The path is not accessible.");
    return model().at(pointer);
}

http::Response post(const http::Handler& route, std::string body, const char* type) {
    http::Request q;
    q.method = http::Method::Post;
    q.method_text = "POST";
    q.headers.add("Content-Type", type);
    q.body = std::move(body);
    q.peer.ip = "192.0.2.7";
    return route(q);
}

nlohmann::json answer_of(const http::Response& r) {
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (v.is_discarded()) std::abort();
    return v;
}

// Every answer is one the routes give; a body that is not JSON (to the same
// reader as every other JSON text) is refused before any handler runs.
void check_status(int status, bool json_text) {
    if (!json_text && status != 400) std::abort();
    switch (status) {
        case 200: case 204: case 400: case 401: case 415: case 422: case 500: return;
        default: std::abort();
    }
}

// The password an account now has, by a login of its own.
bool logs_in(AuthEnv& env, const std::string& username, const std::string& password) {
    const http::Response r = login_handler(env, LoginRequest{username, password}, "192.0.2.7");
    if (r.status == 200) return true;
    return r.status == 401 && r.body == R"({"totp_required":true})";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::start_audit_quietly();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 4096) return -1;
    fuzz_support::FixedAuthClock clock;
    const std::string code = totp_code(*base32_decode_nopad(kSecret), static_cast<uint64_t>(clock.unix / 30));
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    for (auto at = body.find("$CODE"); at != std::string::npos; at = body.find("$CODE", at + code.size()))
        body.replace(at, 5, code);
    const char* type = (data[0] & 0x80) ? "application/vnd.x+json; charset=utf-8" : "application/json";

    const std::string& dir = fuzz_support::scratch_dir();
    std::shared_mutex app_lock;
    UserStore users(accounts(), dir + "/users.json");
    SessionStore sessions(dir + "/sessions", clock);
    AuditDedup basic_seen(28800, 0), deny_seen(600, 1024);
    AuthEnv env{app_lock, users, sessions, basic_seen, deny_seen, clock, model_get};
    const AuthRoutes routes = make_auth_routes(env);

    const bool json_text = json::parse(body).ok();
    // The fields as the routes read them (the same reader, so the same bytes).
    const auto login = json::from_text<LoginRequest>(body);
    const std::string username = login ? login->username : std::string();
    const std::string password = login ? login->password : std::string();
    const auto known = passwords().find(username);
    const bool right_password = known != passwords().end() && known->second == password && username != "off";

    switch ((data[0] & 0x7F) % 5) {
        case 0: {
            const http::Response r = post(routes.login, body, type);
            check_status(r.status, json_text);
            if (r.status == 200) {
                if (!right_password || username == "otp") std::abort();
                const auto token = answer_of(r).at("token").get<std::string>();
                const auto found = sessions.lookup(token);
                if (!found || found->username != username || found->totp_passed) std::abort();
            }
            break;
        }
        case 1: {
            const http::Response r = post(routes.totp, body, type);
            check_status(r.status, json_text);
            const auto totp = json::from_text<TotpRequest>(body);
            if (r.status == 200 && (!right_password || username != "otp" || totp->code.find(code) == std::string::npos))
                std::abort();
            break;
        }
        case 2: {
            const http::Response r = post(routes.totp_setup, body, type);
            check_status(r.status, json_text);
            if (r.status == 200) {
                if (!right_password) std::abort();
                const auto secret = answer_of(r).at("secret_base32").get<std::string>();
                const StoredUser* u = users.find(username);
                if (!u || !u->totp || u->totp->secret_base32 != secret || !user_requires_totp(users, username))
                    std::abort();
            }
            break;
        }
        case 3: {
            const http::Response r = post(routes.totp_disable, body, type);
            check_status(r.status, json_text);
            if (r.status == 204 && (!right_password || user_requires_totp(users, username))) std::abort();
            break;
        }
        default: {
            const http::Response r = post(routes.password, body, type);
            check_status(r.status, json_text);
            if (r.status == 204) {
                if (!right_password) std::abort();
                const std::string fresh = json::from_text<PasswordChangeRequest>(body)->new_password;
                if (fresh != password && logs_in(env, username, password)) std::abort();
                if (!logs_in(env, username, fresh)) std::abort();
                if (users.find(username)->legacy_sha256) std::abort();
            }
            break;
        }
    }
    for (const auto& [name, p] : passwords()) sessions.revoke_user_sessions(name);
    return 0;
}

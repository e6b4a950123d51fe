/*
 * Turns a username and password, plus a TOTP code where the account needs one, into a session
 * token, and lets the same credentials change the TOTP setting or the password. Each handler holds
 * the application lock until it returns, so checking, changing the user store and saving it are
 * one step to others taking that lock. Setup, switch-off and password change edit the user in
 * memory, save, and put the earlier copy back when saving fails. Both login handlers end in the
 * same helper, which opens the session and lists the dashboards.
 */
#include "auth/login_api.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "audit_log/audit_log.hpp"
#include "auth/totp.hpp"
#include "common/console.hpp"
#include "foundation/hex.hpp"
#include "user/codec.hpp"

namespace tavik {
namespace {

using Json = nlohmann::json;

http::Response error_json(int status, std::string_view error) {
    return http::Response::json(status, Json{{"error", error}});
}

// A clock that cannot be read goes in as an empty optional, not as 0, so that verify_totp can tell
// an unknown time from a real one.
bool code_ok(AuthEnv& env, std::string_view username, std::string_view code) {
    // An unreadable clock refuses the code (the clock helper has said why).
    const auto wall = env.clock.unix_secs();
    const auto mono = env.clock.mono_ms();
    return verify_totp(env.users, username, code,
                       {wall ? std::optional<int64_t>(*wall) : std::nullopt,
                        mono ? std::optional<uint64_t>(*mono) : std::nullopt});
}

// Opens the session and builds the answer of a completed login.
http::Response login_answer(AuthEnv& env, const std::string& username, bool totp_passed, const std::string& user_id,
                            const std::string& client_ip, std::string_view kind) {
    auto token = env.sessions.create_session(username, totp_passed);
    if (!token) {
        console_err(fmt::format("[auth] failed to create session: {}\n", token.error()));
        return http::Response::empty(500);
    }
    // Audited only once a session exists: a failed creation has already answered 500 and leaves no
    // entry for a completed login.
    audit_login_ok(user_id, client_ip, kind);
    Json dashboards = Json::array();
    for (const auto& d : login_dashboards(env.users, username, env.model_get)) {
        dashboards.push_back({{"access", d.access}, {"id", d.id}, {"title", d.title}});
    }
    return http::Response::json(200, Json{{"dashboards", std::move(dashboards)},
                                          {"expires_in_seconds", SESSION_TTL_SECS},
                                          {"role", env.users.user_role_of(username)},
                                          {"token", *token}});
}

}  // namespace

std::string percent_encode(std::string_view text) {
    std::string out;
    // Works on bytes, not characters, so a two-byte UTF-8 letter gives two escapes: "é" becomes
    // "%C3%A9", and a space "%20". The unsigned type keeps bytes above 127 from turning negative.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            hex_append(out, c);
        }
    }
    return out;
}

std::vector<DashboardEntry> login_dashboards(const UserStore& users, std::string_view username,
                                             const ModelGetFn& model_get) {
    std::vector<std::pair<std::string, std::string>> access;  // id, access
    // An admin gets "write" on each id in the configuration, whatever the user's own dashboard map
    // says. When the configuration cannot be read or is not an object, the list stays empty and
    // the login still succeeds.
    if (users.user_role_of(username) == "admin") {
        auto conf = model_get("/dashboards/conf");
        if (conf && conf->is_object()) {
            for (const auto& [id, value] : conf->items()) access.emplace_back(id, "write");
        }
    } else {
        for (const auto& [id, a] : users.user_dashboards_of(username)) access.emplace_back(id, a);
    }
    struct Sorted {
        int64_t order;
        DashboardEntry entry;
    };
    std::vector<Sorted> list;
    list.reserve(access.size());
    for (auto& [id, a] : access) {
        // The id goes into the path unescaped, as the UI stores it.
        auto conf = model_get("/dashboards/conf/" + id);
        const Json value = conf ? std::move(conf).value() : Json();
        // The id stands in for a missing or non-text title. It is copied here because the id
        // itself is moved away at the end of the loop.
        std::string title = id;
        // A missing or unusable order, such as text or a fraction, keeps this maximum and so sorts
        // after the dashboards that have a smaller one.
        int64_t order = std::numeric_limits<int64_t>::max();
        if (value.is_object()) {
            if (auto t = value.find("title"); t != value.end() && t->is_string()) title = t->get<std::string>();
            if (auto o = value.find("order"); o != value.end()) {
                // The JSON library counts unsigned values as integers too, so the two kinds are
                // separated here. A parsed -5 takes this branch and 5 the next.
                // 18446744073709551615 fits neither and keeps the maximum; a plain cast would make
                // it -1 and put it first.
                if (o->is_number_integer() && !o->is_number_unsigned()) {
                    order = o->get<int64_t>();
                } else if (o->is_number_unsigned() &&
                           o->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    order = static_cast<int64_t>(o->get<uint64_t>());
                }
            }
        }
        list.push_back({order, DashboardEntry{std::move(a), std::move(id), std::move(title)}});
    }
    // Orders 2, none and 2 for the ids "b", "a" and "c" come out as "b", "c", "a".
    std::stable_sort(list.begin(), list.end(), [](const Sorted& x, const Sorted& y) {
        if (x.order != y.order) return x.order < y.order;
        if (x.entry.id != y.entry.id) return x.entry.id < y.entry.id;
        return x.entry.title < y.entry.title;
    });
    std::vector<DashboardEntry> out;
    out.reserve(list.size());
    for (auto& s : list) out.push_back(std::move(s.entry));
    return out;
}

http::Response login_handler(AuthEnv& env, const LoginRequest& body, const std::string& client_ip) {
    std::unique_lock lock(env.app_lock);
    if (check_login_password(env.users, body.username, body.password, client_ip) != VerifyOutcome::Ok) {
        return error_json(401, "invalid_credentials");
    }
    // The password was right, but no session is opened yet: the client has to send it again
    // together with a code to the TOTP login.
    if (user_requires_totp(env.users, body.username)) {
        return http::Response::json(401, Json{{"totp_required", true}});
    }
    const std::string id = env.users.user_id_of(body.username).value_or("");
    return login_answer(env, body.username, false, id, client_ip, "login");
}

http::Response totp_login_handler(AuthEnv& env, const TotpRequest& body, const std::string& client_ip) {
    std::unique_lock lock(env.app_lock);
    if (check_login_password(env.users, body.username, body.password, client_ip) != VerifyOutcome::Ok) {
        return http::Response::empty(401);
    }
    // An account without TOTP is turned away before any code is checked; it has to use the plain
    // login.
    if (!user_requires_totp(env.users, body.username)) return error_json(401, "totp_not_required");
    const std::string id = env.users.user_id_of(body.username).value_or("");
    if (!code_ok(env, body.username, body.code)) {
        audit_login_fail(id, body.username, "totp", client_ip);
        return error_json(401, "invalid_totp");
    }
    // Relies on the two checks above having established that the user exists and has a TOTP
    // record.
    env.users.find_mut(body.username)->totp->enabled = true;
    // A failed save is only logged and the login goes on, since password and code were both right.
    // The flag stays set in memory.
    if (auto saved = env.users.save_user_file(); !saved) {
        console_err(fmt::format("[auth] failed to persist TOTP status: {}\n", saved.error()));
    }
    return login_answer(env, body.username, true, id, client_ip, "totp");
}

namespace {
// The password, then the current code for an account that has TOTP on:
// what setting up or switching off TOTP asks first. Nothing when both hold.
std::optional<http::Response> open_totp_settings(AuthEnv& env, const std::string& username,
                                                 const std::string& password, const std::optional<std::string>& code) {
    if (env.users.verify_password(username, password) != VerifyOutcome::Ok) return http::Response::empty(401);
    // A missing code and a wrong one get different errors, so the client can tell when to ask for
    // a code. The caller must return whatever response comes back and change nothing.
    if (user_requires_totp(env.users, username)) {
        if (!code) return error_json(401, "totp_required");
        if (!code_ok(env, username, *code)) return error_json(401, "invalid_totp");
    }
    return std::nullopt;
}
}  // namespace

http::Response totp_setup_handler(AuthEnv& env, const TotpSetupRequest& body) {
    std::unique_lock lock(env.app_lock);
    if (auto refused = open_totp_settings(env, body.username, body.password, body.code)) return std::move(*refused);
    auto bytes = random_bytes(20);
    if (!bytes) {
        console_err(fmt::format("[auth] failed to start TOTP enrollment: {}\n", bytes.error()));
        return http::Response::empty(500);
    }
    // 20 bytes are 160 bits, which makes exactly 32 base32 characters of 5 bits each.
    const std::string secret = base32_encode_nopad(*bytes);
    StoredUser* user = env.users.find_mut(body.username);
    // The whole optional is copied, so that undoing a failed save also restores the state of
    // having no TOTP record at all.
    const std::optional<Totp> before = user->totp;
    Totp totp = before.value_or(Totp{});
    totp.enabled = true;
    totp.secret_base32 = secret;
    if (!totp.skew) totp.skew = 1;
    // Recovery codes stored alongside the previous secret do not carry over to the new one.
    totp.recovery_codes_sha256.reset();
    user->totp = std::move(totp);
    if (auto saved = env.users.save_user_file(); !saved) {
        console_err(fmt::format("[auth] failed to start TOTP enrollment: {}\n", saved.error()));
        user->totp = before;  // the file and the running system stay in agreement
        return http::Response::empty(500);
    }
    // Each variable part is escaped, so a username such as "a&b" goes in as "a%26b" and cannot
    // start a new query field. The digits and period must agree with what verify_totp accepts.
    const std::string uri = fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&digits=6&period=30",
                                        percent_encode(kTotpIssuer), percent_encode(body.username),
                                        percent_encode(secret), percent_encode(kTotpIssuer));
    return http::Response::json(200, Json{{"issuer", kTotpIssuer}, {"otpauth_url", uri}, {"secret_base32", secret}});
}

http::Response totp_disable_handler(AuthEnv& env, const TotpDisableRequest& body) {
    std::unique_lock lock(env.app_lock);
    if (auto refused = open_totp_settings(env, body.username, body.password, body.code)) return std::move(*refused);
    StoredUser* user = env.users.find_mut(body.username);
    const std::optional<Totp> before = user->totp;
    // The record itself stays, without secret and recovery codes, so a later setup finds the
    // remaining settings. With no record there is nothing to clear, and the request still ends in
    // 204.
    if (user->totp) {
        user->totp->enabled = false;
        user->totp->secret_base32.reset();
        user->totp->recovery_codes_sha256.reset();
    }
    if (auto saved = env.users.save_user_file(); !saved) {
        console_err(fmt::format("[auth] failed to disable TOTP: {}\n", saved.error()));
        user->totp = before;
        return http::Response::empty(500);
    }
    // Comes after the save, so a failed switch-off leaves the sessions alone.
    env.sessions.revoke_user_sessions(body.username);
    return http::Response::empty(204);
}

http::Response password_change_handler(AuthEnv& env, const PasswordChangeRequest& body,
                                       const std::string& client_ip) {
    std::unique_lock lock(env.app_lock);
    if (check_login_password(env.users, body.username, body.password, client_ip) != VerifyOutcome::Ok) {
        return http::Response::empty(401);
    }
    if (user_requires_totp(env.users, body.username)) {
        // Here a missing code and a wrong one get the same answer. Both are refused before the new
        // password is looked at.
        if (!body.code || !code_ok(env, body.username, *body.code)) return error_json(401, "totp_required");
    }
    const std::string id = env.users.user_id_of(body.username).value_or("");
    if (auto length = check_password_length(body.new_password, body.username); !length) {
        return error_json(400, length.error());
    }
    auto hashed = hash_password(body.new_password);
    if (!hashed) return error_json(400, hashed.error());
    StoredUser* user = env.users.find_mut(body.username);
    // A copy of the full record, since several fields change below and a failed save must undo
    // them together.
    const StoredUser before = *user;
    user->password_hash = std::move(hashed->hash);
    user->password_updated_at = std::move(hashed->updated_at);
    // The older hash goes too, otherwise it would still describe the previous password.
    user->legacy_sha256.reset();
    user->one_time_password = false;
    if (auto saved = env.users.save_user_file(); !saved) {
        *user = before;
        return error_json(400, saved.error());
    }
    // Ends the user's sessions, and the answer carries no new token, so the client has to log in
    // again with the new password.
    env.sessions.revoke_user_sessions(body.username);
    audit_login_ok(id, client_ip, "password");
    return http::Response::empty(204);
}

}  // namespace tavik

/*
 * Turns an Authorization header into an AuthUser attached to the request, or into a 401 or 403
 * answer. The layer from auth_middleware parses the header, resolves a bearer session or checks a
 * Basic password, applies the TOTP rule and ends in authorize_request, which sees the method and
 * path. On a worker it first goes through try_authenticate, which gives up rather than wait for a
 * lock; elsewhere authenticate may block. Both paths share the stores, the application lock and
 * the audit de-duplication state held in AuthEnv.
 */
#include "auth/auth_middleware.hpp"

#include <mutex>

#include "audit_log/audit_log.hpp"
#include "auth/totp.hpp"
#include "foundation/ascii.hpp"
#include "foundation/base64.hpp"
#include "foundation/utf8.hpp"
#include "statra/store.hpp"
#include "user/codec.hpp"

namespace tavik {
namespace {

// The size test comes first so that reading the character after the scheme stays in range. A bare
// "Bearer" therefore does not match, while "Bearer abc" does, with its space at index 6.
bool scheme_is(std::string_view header, std::string_view scheme) {
    return header.size() > scheme.size() && header[scheme.size()] == ' ' && istarts_with(header, scheme);
}

// Wrong passwords and any outcome without a case of its own are reported as "password"; callers
// pass only failures.
std::string_view reason_of(VerifyOutcome outcome) {
    switch (outcome) {
        case VerifyOutcome::UnknownUser: return "unknown";
        case VerifyOutcome::Disabled: return "disabled";
        default: return "password";
    }
}

}  // namespace

// The mutex cannot be copied, so the environment refers to the caller's app_lock, which must
// outlive every layer built from it.
AuthEnv default_auth_env(std::shared_mutex& app_lock, UserStore& users) {
    return AuthEnv{app_lock,
                   users,
                   session_store(),
                   basic_login_audit_seen(),
                   deny_audit_seen(),
                   system_auth_clock(),
                   [](std::string_view path) -> Result<nlohmann::json> {
                       auto v = statra::store_get(path);
                       if (!v) return err(v.error());
                       return std::move(v).value();
                   }};
}

// A missing header, an unknown scheme and malformed Basic data all give monostate, so callers
// treat them alike. Offsets 7 and 6 skip the scheme name and its one space.
Credentials parse_authorization(std::optional<std::string_view> header) {
    if (!header) return std::monostate{};
    if (scheme_is(*header, "bearer")) return BearerToken{std::string(header->substr(7))};
    if (scheme_is(*header, "basic")) {
        auto decoded = base64_decode(header->substr(6));
        // Rejecting invalid UTF-8 here keeps such a username out of the audit entry, whose JSON
        // line could not be serialised.
        if (!decoded || !utf8_valid(*decoded)) return std::monostate{};
        const size_t colon = decoded->find(':');
        if (colon == std::string::npos) return std::monostate{};
        // Only the first colon separates, so "bob:a:b" gives the user "bob" and the password
        // "a:b".
        return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
    }
    return std::monostate{};
}

// Takes no lock itself: the caller must hold the application lock exclusively, as authenticate
// does. Only failures are audited here; logging a success is left to the caller.
VerifyOutcome check_login_password(UserStore& users, const std::string& username, std::string_view password,
                                   const std::string& client_ip) {
    const VerifyOutcome outcome = users.verify_password(username, password);
    if (outcome != VerifyOutcome::Ok) audit_login_fail(users.user_id_of(username), username, reason_of(outcome), client_ip);
    return outcome;
}

AuthOutcome authenticate(AuthEnv& env, std::optional<std::string_view> authorization, const std::string& client_ip,
                         std::string_view method_text, std::string_view raw_path) {
    const Credentials credentials = parse_authorization(authorization);

    if (const auto* bearer = std::get_if<BearerToken>(&credentials)) {
        // The store's mutex is released before the application lock is taken.
        auto session = env.sessions.lookup(bearer->token);
        if (!session) return AuthRejection::Unauthorized;
        std::shared_lock lock(env.app_lock);
        // A password-only session stops working once its user has TOTP enabled.
        if (user_requires_totp(env.users, session->username) && !session->totp_passed) {
            return AuthRejection::Unauthorized;
        }
        // The shared lock is still held here, so the TOTP check and the authorization see the same
        // user data.
        return authorize_request(env.users, session->username, method_text, raw_path, env.deny_seen, env.clock);
    }

    if (const auto* basic = std::get_if<BasicCredentials>(&credentials)) {
        // Exclusive: a successful check may upgrade and save the stored hash.
        std::unique_lock lock(env.app_lock);
        if (check_login_password(env.users, basic->username, basic->password, client_ip) != VerifyOutcome::Ok) {
            return AuthRejection::Unauthorized;
        }
        // Checked after the password, so totp_required is told only to a caller who knows it, and
        // before the audit, so this refusal is not logged as a successful login.
        if (user_requires_totp(env.users, basic->username)) return AuthRejection::TotpRequired;
        if (audit_running()) {
            const std::string id = env.users.user_id_of(basic->username).value_or("");
            const auto mono = env.clock.mono_ms();
            // Basic credentials come with every request, so a success is logged only when
            // first_in_period accepts this user and address. If the clock cannot be read the login
            // is logged anyway: a repeated entry is preferred to a lost one.
            if (!mono || env.basic_seen.first_in_period(id, client_ip, *mono)) {
                audit_login_ok(id, client_ip, "basic");
            }
        }
        return authorize_request(env.users, basic->username, method_text, raw_path, env.deny_seen, env.clock);
    }

    return AuthRejection::Unauthorized;
}

http::Response rejection_response(AuthRejection rejection) {
    switch (rejection) {
        case AuthRejection::TotpRequired:
            return http::Response::json(401, nlohmann::json{{"error", "totp_required"}});
        case AuthRejection::Forbidden:
            return http::Response::json(403, nlohmann::json{{"error", "forbidden"}});
        default:
            return http::Response::empty(401);
    }
}

// An empty optional means undecided, not refused: the caller must then run authenticate where
// blocking is allowed. Unusable credentials and a session still lacking its TOTP step are refused
// at once.
std::optional<AuthOutcome> try_authenticate(AuthEnv& env, std::optional<std::string_view> authorization,
                                            std::string_view method_text, std::string_view raw_path) {
    const Credentials credentials = parse_authorization(authorization);
    if (std::holds_alternative<std::monostate>(credentials)) return AuthRejection::Unauthorized;
    const auto* bearer = std::get_if<BearerToken>(&credentials);
    // Basic credentials cost a password hash: never on a worker.
    if (!bearer) return std::nullopt;
    SessionStore::Found session;
    // Any result but Found is left undecided, so a token is never refused here merely because the
    // quick lookup did not produce it.
    if (env.sessions.try_lookup(bearer->token, session) != SessionStore::Quick::Found) return std::nullopt;
    std::shared_lock lock(env.app_lock, std::try_to_lock);
    // Giving up comes before authorize_request, so a deferred attempt has not touched the deny
    // audit state.
    if (!lock.owns_lock()) return std::nullopt;
    if (user_requires_totp(env.users, session.username) && !session.totp_passed) return AuthRejection::Unauthorized;
    return authorize_request(env.users, session.username, method_text, raw_path, env.deny_seen, env.clock);
}

http::Layer auth_middleware(AuthEnv env) {
    // The layer keeps its own copy of the environment; mutable is needed because the
    // authentication functions take it by non-const reference.
    return [env](http::Request& request, const http::Next& next) mutable {
        const std::string_view method =
            request.method_text.empty() ? http::method_name(request.method) : std::string_view(request.method_text);
        std::optional<AuthOutcome> quick;
        if (request.on_worker) {
            quick = try_authenticate(env, request.headers.get("authorization"), method, request.path);
            // Neither next nor the request's extensions have been touched yet, so deferring leaves
            // no partial result behind.
            if (!quick) return http::Response::deferred();
        }
        AuthOutcome outcome = quick ? std::move(*quick)
                                    : authenticate(env, request.headers.get("authorization"), request.peer.ip,
                                                   method, request.path);
        if (auto* rejection = std::get_if<AuthRejection>(&outcome)) return rejection_response(*rejection);
        // Must precede next, since later handlers find the caller through this extension.
        request.insert_extension(std::get<AuthUser>(std::move(outcome)));
        return next(request);
    };
}

// Null when no AuthUser was attached. The pointer refers into the request's extension, so it must
// not be kept beyond the request.
const std::string* authenticated_user_id(const http::Request& request) {
    const AuthUser* caller = request.extension<AuthUser>();
    return caller ? &caller->id : nullptr;
}

}  // namespace tavik

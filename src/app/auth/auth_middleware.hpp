#pragma once
// The authentication layer of the protected routes: finds the caller from the
// Authorization header alone (a session token or Basic credentials), enforces the
// TOTP second factor, then applies the role rules.
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "auth/auth_clock.hpp"
#include "auth/authorize.hpp"
#include "auth/session_store.hpp"
#include "common/result.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "user/user_store.hpp"

namespace tavik {

// Everything the authentication code and the login and users handlers work on.
// The user store is touched only under app_lock (shared to read, exclusive to
// change or to verify a password). Lock order: app_lock, then the session store,
// then the de-duplication maps.
struct AuthEnv {
    std::shared_mutex& app_lock;
    UserStore& users;
    SessionStore& sessions;
    AuditDedup& basic_seen;
    AuditDedup& deny_seen;
    const AuthClock& clock;
    // Reads the model (the dashboards of a login answer).
    std::function<Result<nlohmann::json>(std::string_view)> model_get;
};

// The process-wide session store, maps, clock and model.
AuthEnv default_auth_env(std::shared_mutex& app_lock, UserStore& users);

struct BearerToken {
    std::string token;
};
struct BasicCredentials {
    std::string username;
    std::string password;
};
using Credentials = std::variant<std::monostate, BearerToken, BasicCredentials>;

// "Bearer <token>" or "Basic <base64 of user:password>" (scheme without regard to
// case); anything else, or what does not decode, counts as absent.
Credentials parse_authorization(std::optional<std::string_view> header);

// The password check of every login (Basic credentials, login, TOTP login,
// password change), under the caller's exclusive application lock: a right
// password may upgrade and save the stored hash. A refusal writes the failed
// login's audit entry; the outcome is for the caller's answer.
VerifyOutcome check_login_password(UserStore& users, const std::string& username, std::string_view password,
                                   const std::string& client_ip);

AuthOutcome authenticate(AuthEnv& env, std::optional<std::string_view> authorization, const std::string& client_ip,
                         std::string_view method_text, std::string_view raw_path);

// authenticate() for a caller on an async worker: the outcome when it needs
// neither a file, a password hash nor a contended lock; nothing otherwise (the
// caller then runs authenticate() where it may block). The outcome is the one
// authenticate() would give.
std::optional<AuthOutcome> try_authenticate(AuthEnv& env, std::optional<std::string_view> authorization,
                                            std::string_view method_text, std::string_view raw_path);

http::Response rejection_response(AuthRejection rejection);

// The route layer of the protected router: attaches AuthUser to the request and
// runs the rest of the chain, or answers 401/403 itself.
http::Layer auth_middleware(AuthEnv env);

// The id of the caller auth_middleware() attached; nullptr on a request it did
// not pass.
const std::string* authenticated_user_id(const http::Request& request);

}  // namespace tavik

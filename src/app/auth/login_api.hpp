#pragma once
// The public login routes: password login, TOTP login, TOTP enrolment and
// switch-off, password change. Each checks the username and password under the
// exclusive application lock and answers JSON or a bare status.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_middleware.hpp"
#include "http/message.hpp"

namespace tavik {

struct LoginRequest {
    std::string username;
    std::string password;
};
struct TotpRequest {
    std::string username;
    std::string password;
    std::string code;
};
struct TotpSetupRequest {
    std::string username;
    std::string password;
    std::optional<std::string> code;
};
struct TotpDisableRequest {
    std::string username;
    std::string password;
    std::optional<std::string> code;
};
struct PasswordChangeRequest {
    std::string username;
    std::string password;
    std::string new_password;
    std::optional<std::string> code;
};

inline constexpr const char* kTotpIssuer = "Tavik APP";

struct DashboardEntry {
    std::string access;
    std::string id;
    std::string title;
};

using ModelGetFn = std::function<Result<nlohmann::json>(std::string_view)>;

// The dashboards a user may open, ordered by their "order", then id, then title.
std::vector<DashboardEntry> login_dashboards(const UserStore& users, std::string_view username,
                                             const ModelGetFn& model_get);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

http::Response login_handler(AuthEnv& env, const LoginRequest& body, const std::string& client_ip);
http::Response totp_login_handler(AuthEnv& env, const TotpRequest& body, const std::string& client_ip);
http::Response totp_setup_handler(AuthEnv& env, const TotpSetupRequest& body);
http::Response totp_disable_handler(AuthEnv& env, const TotpDisableRequest& body);
http::Response password_change_handler(AuthEnv& env, const PasswordChangeRequest& body,
                                       const std::string& client_ip);

}  // namespace tavik

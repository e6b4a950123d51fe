#pragma once
// GET and PUT "/tavik/users": list the accounts, replace the whole list
// (administrators) or change one's own display name (everyone else).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_middleware.hpp"
#include "http/message.hpp"

namespace tavik {

struct IncomingUser {
    std::optional<std::string> id;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> name;
    std::optional<std::string> role;
    std::optional<bool> enabled;
    std::optional<bool> one_time_password;
    std::optional<DashboardMap> dashboards;
};

struct IncomingUsersRequest {
    std::vector<IncomingUser> users;
    std::optional<uint32_t> version;
};

http::Response users_get_handler(AuthEnv& env, const AuthUser& caller);
http::Response users_put_handler(AuthEnv& env, const AuthUser& caller, const IncomingUsersRequest& body);

// The update itself, without lock, audit or answer: the new list is in the store
// and saved, or nothing changed and the refusal message is returned. Sessions of
// accounts removed, renamed or disabled, or whose password was set, are ended.
Status apply_user_update(AuthEnv& env, const AuthUser& caller, const IncomingUsersRequest& body);

}  // namespace tavik

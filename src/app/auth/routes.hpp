#pragma once
// The handlers of the access-control routes; the program's route table
// registers them. Each reads its request (JSON body, query, caller) and calls
// the logic of its module.
//
//   public:    POST /auth/login, /auth/totp, /auth/totp/setup, /auth/totp/disable,
//              /auth/password
//   protected: GET and PUT /tavik/users; GET /tavik/audit-log
#include "auth/auth_middleware.hpp"
#include "http/router.hpp"

namespace tavik {

struct AuthRoutes {
    http::Handler login;
    http::Handler totp;
    http::Handler totp_setup;
    http::Handler totp_disable;
    http::Handler password;
    http::Handler users_get;
    http::Handler users_put;
    http::Handler audit_log;
};

AuthRoutes make_auth_routes(AuthEnv env);

}  // namespace tavik

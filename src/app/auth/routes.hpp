#pragma once
// The handlers of the access-control routes, ready to register. Each reads its
// request (JSON body, query, caller) and calls the logic of its module.
//
//   public:    POST /auth/login, /auth/totp, /auth/totp/setup, /auth/totp/disable,
//              /auth/password
//   protected: GET and PUT /tavik/users; GET and PATCH /api, /api/, /api/*path;
//              GET /tavik/audit-log
//
// The model handlers derive the pointer from the request path itself (the same
// segments the role rules checked), so one handler serves all three patterns.
#include "auth/auth_middleware.hpp"
#include "http/router.hpp"
#include "model_api/model_api.hpp"

namespace tavik {

struct AuthRoutes {
    http::Handler login;
    http::Handler totp;
    http::Handler totp_setup;
    http::Handler totp_disable;
    http::Handler password;
    http::Handler users_get;
    http::Handler users_put;
    http::AsyncHandler api_get;  // answered once the model's owner has read
    http::Handler api_patch;
    http::Handler audit_log;
};

AuthRoutes make_auth_routes(AuthEnv env, ModelBackend model);

// Registers the five public routes on one router and the protected ones on another
// (before its auth_middleware layer is added).
void add_public_auth_routes(http::Router& router, const AuthRoutes& routes);
void add_protected_auth_routes(http::Router& router, const AuthRoutes& routes);

}  // namespace tavik

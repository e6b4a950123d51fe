#pragma once
// The handlers of the access-control routes; the program's route table
// registers them. Each reads its request (JSON body, query, caller) and calls
// the logic of its module.
//
//   public:    POST /auth/login, /auth/totp, /auth/totp/setup, /auth/totp/disable,
//              /auth/password
//   protected: GET and PUT /tavik/users; GET and PATCH /api, /api/, /api/*path;
//              GET /tavik/audit-log
//
// The model handlers derive the pointer from the request path itself (the same
// segments the role rules checked), so one handler serves all three patterns.
// api_get never blocks: it may be registered to run on the async worker.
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

}  // namespace tavik

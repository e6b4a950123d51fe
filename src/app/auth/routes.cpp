/*
 * Binds the authentication logic to HTTP requests. The public routes go through one wrapper that
 * parses the body into its record type and answers a parse error itself, so a handler runs only
 * with a parsed record. The user routes look for the attached caller before anything else. Each
 * lambda that needs the environment keeps its own copy of it.
 */
#include "auth/routes.hpp"

#include "audit_log/audit_log.hpp"
#include "auth/auth_records.hpp"
#include "auth/login_api.hpp"
#include "auth/users_api.hpp"
#include "http/json_body.hpp"

namespace tavik {
namespace {

template <class T>
Result<T, http::Response> read_record(const http::Request& request) {
    return http::json_body_as<T>(request);
}

// Behind the authentication layer the caller is always attached.
const AuthUser* caller_of(const http::Request& request) { return request.extension<AuthUser>(); }

// T has to be named by the caller, while F is deduced. The lambda is mutable because the wrapped
// handlers change their captured environment through a non-const reference.
template <class T, class F>
http::Handler json_route(F f) {
    return [f](http::Request& request) mutable {
        auto body = read_record<T>(request);
        if (!body) return std::move(body.error());
        return f(request, *body);
    };
}

}  // namespace

AuthRoutes make_auth_routes(AuthEnv env) {
    AuthRoutes r;
    r.login = json_route<LoginRequest>(
        [env](http::Request& q, const LoginRequest& b) mutable { return login_handler(env, b, q.peer.ip); });
    r.totp = json_route<TotpRequest>(
        [env](http::Request& q, const TotpRequest& b) mutable { return totp_login_handler(env, b, q.peer.ip); });
    r.totp_setup = json_route<TotpSetupRequest>(
        [env](http::Request&, const TotpSetupRequest& b) mutable { return totp_setup_handler(env, b); });
    r.totp_disable = json_route<TotpDisableRequest>(
        [env](http::Request&, const TotpDisableRequest& b) mutable { return totp_disable_handler(env, b); });
    r.password = json_route<PasswordChangeRequest>([env](http::Request& q, const PasswordChangeRequest& b) mutable {
        return password_change_handler(env, b, q.peer.ip);
    });

    r.users_get = [env](http::Request& q) mutable {
        const AuthUser* caller = caller_of(q);
        // A route registered without the authentication layer ends here instead of dereferencing
        // null.
        if (!caller) return http::missing_extension_rejection();
        return users_get_handler(env, *caller);
    };
    r.users_put = [env](http::Request& q) mutable {
        const AuthUser* caller = caller_of(q);
        if (!caller) return http::missing_extension_rejection();
        // Read only after the caller check, so a request without a caller is refused whatever its
        // body holds.
        auto body = read_record<IncomingUsersRequest>(q);
        if (!body) return std::move(body.error());
        return users_put_handler(env, *caller, *body);
    };

    r.audit_log = [](http::Request& q) {
        http::QueryFields fields(q.query);
        auto offset = fields.unsigned_integer("offset");
        if (!offset) return http::query_rejection(offset.error());
        auto n = fields.unsigned_integer("n");
        if (!n) return http::query_rejection(n.error());
        // A malformed number was rejected above; only an absent field takes the default.
        // "offset=60" alone passes 60 and 30, while an explicit "n=0" is passed on as 0.
        AuditLogAnswer answer = audit_log_answer(offset->value_or(0), n->value_or(30));
        return http::Response::json_text(answer.status, std::move(answer.body));
    };
    return r;
}

}  // namespace tavik

/*
 * Builds the program's HTTP route table and binds each handler to the state it needs. Public and
 * protected routes are collected in two separate routers, because the authentication layer is put
 * on the protected one alone. Both are then merged into the router that is returned, which also
 * serves the web UI. Small adapters turn functions that take the application or the update
 * settings as a first argument into handlers that take only the request.
 */
#include "main/router.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "auth/routes.hpp"
#include "main/admin_handlers.hpp"
#include "mail/route.hpp"
#include "main/core_handlers.hpp"
#include "model_api/model_api.hpp"
#include "model_api/routes.hpp"
#include "modbus_test/handler.hpp"
#include "update/routes.hpp"

namespace tavik {
namespace {

using http::Method;

// One line of the route table. A path's methods are listed in a 405 answer's
// Allow header in the order they appear here.
struct Route {
    Method method;
    const char* path;
    // The alternative held decides the registration call: add_routes passes a Handler to route and
    // an AsyncHandler to route_async.
    std::variant<http::Handler, http::AsyncHandler> handler;
    // A row that leaves this out gets the default options; the firmware upload row sets
    // stream_body.
    http::RouteOptions options{};
};

// Takes the table by value, so each handler can be moved out of its row into the router.
void add_routes(http::Router& router, std::vector<Route> routes) {
    for (Route& r : routes) {
        // get_if gives null when the row holds an AsyncHandler, so the std::get in the other
        // branch cannot throw.
        if (auto* handler = std::get_if<http::Handler>(&r.handler))
            router.route(r.method, r.path, std::move(*handler), r.options);
        else
            router.route_async(r.method, r.path, std::move(std::get<http::AsyncHandler>(r.handler)), r.options);
    }
}

}  // namespace

// The app pointer must not be null: it is dereferenced here, before any request arrives.
http::Router build_router(const SharedApp& app, const std::string& ui_root) {
    AuthEnv env = default_auth_env(app->lock, app->app.users);
    AuthRoutes auth = make_auth_routes(env);

    // Handlers keep the application object alive through their own reference.
    auto with_app = [app](http::Response (*fn)(AppCell&, http::Request&)) {
        return [app, fn](http::Request& request) { return fn(*app, request); };
    };

    http::Router public_routes;
    add_routes(public_routes, {
        {Method::Post, "/auth/login", auth.login},
        {Method::Post, "/auth/password", auth.password},
        {Method::Post, "/auth/totp/setup", auth.totp_setup},
        {Method::Post, "/auth/totp/disable", auth.totp_disable},
        {Method::Post, "/auth/totp", auth.totp},
    });

    // The protected set starts from the model API's router, so those routes come under the
    // authentication layer as well.
    http::Router protected_routes = model_api_routes(default_model_backend(), authenticated_user_id);
    // The firmware update reaches the application through what it needs only.
    auto update_app = std::make_shared<const update::UpdateApp>(update::UpdateApp{
        .settings =
            [app] {
                // The lock is taken anew on each call and covers both reads, so the directory and
                // the URL come from the same moment.
                std::shared_lock lock(app->lock);
                return update::UpdateSettings{app->app.firmware_dir, app->app.update_url};
            },
        .app_version = kAppVersion});
    // The firmware and update routes share one const UpdateApp, and each handler's copy of the
    // pointer keeps it alive.
    auto with_update = [update_app](http::Response (*fn)(const update::UpdateApp&, http::Request&)) {
        return [update_app, fn](http::Request& request) { return fn(*update_app, request); };
    };
    // Rows of one path need not be adjacent: for /tavik/errors GET stands before DELETE, with
    // other paths between them.
    add_routes(protected_routes, {
        {Method::Get, "/tavik/users", auth.users_get},
        {Method::Put, "/tavik/users", auth.users_put},
        {Method::Get, "/tavik/audit-log", auth.audit_log},
        {Method::Put, "/tavik/restore", with_app(restore_handler)},
        {Method::Get, "/tavik/reboot", with_app(reboot_handler)},
        {Method::Get, "/tavik/restartapp", with_app(restart_app_handler)},
        {Method::Get, "/tavik/save", with_app(save_handler)},
        {Method::Post, "/tavik/modbus/test", modbus::modbus_test_handler},
        {Method::Get, "/tavik/errors", errors_get_handler},
        // The upload goes to disk while it arrives.
        {Method::Post, "/tavik/firmware", with_update(update::firmware_post), {.stream_body = true}},
        {Method::Get, "/tavik/update/check", with_update(update::update_check_get)},
        {Method::Post, "/tavik/update/download", with_update(update::update_download_post)},
        {Method::Delete, "/tavik/errors", errors_delete_handler},
        {Method::Get, "/tavik/netd", with_app(netd_get)},
        {Method::Post, "/tavik/netd", with_app(netd_post)},
        {Method::Get, "/tavik/routing", routing_get},
        {Method::Post, "/tavik/routing", routing_post},
        {Method::Get, "/tavik/firewall", firewall_get},
        {Method::Post, "/tavik/firewall", firewall_post},
        {Method::Get, "/tavik/ssh-keys", ssh_keys_get},
        {Method::Post, "/tavik/ssh-keys", ssh_keys_post},
        {Method::Get, "/tavik/chrony", with_app(chrony_get)},
        {Method::Post, "/tavik/chrony", with_app(chrony_post)},
        {Method::Get, "/tavik/wireguard", wireguard_get},
        {Method::Post, "/tavik/wireguard", wireguard_post},
        {Method::Delete, "/tavik/wireguard", wireguard_delete},
        {Method::Post, "/tavik/ping", ping_post},
        {Method::Post, "/tavik/mail/test", mail::mail_test_handler},
    });
    // Put on after the last protected row and before the merge: GET /tavik/users passes through
    // it, while POST /auth/login, held in the other router, does not. A route that needs a login
    // belongs in protected_routes above this line.
    protected_routes.route_layer(auth_middleware(env));

    http::Router router;
    router.merge(std::move(public_routes));
    router.merge(std::move(protected_routes));
    // Called on the outer router, which has no authentication layer of its own.
    router.serve_ui(ui_root);
    return router;
}

}  // namespace tavik

#include "main/router.hpp"

#include "auth/routes.hpp"
#include "main/admin_handlers.hpp"
#include "mail/route.hpp"
#include "main/core_handlers.hpp"
#include "model_api/model_api.hpp"
#include "modbus_test/handler.hpp"
#include "update/mod.hpp"

namespace tavik {

http::Router build_router(const SharedApp& app, const std::string& ui_root) {
    AuthEnv env = default_auth_env(app->lock, app->app.users);
    AuthRoutes auth = make_auth_routes(env, default_model_backend());

    http::Router public_routes;
    add_public_auth_routes(public_routes, auth);

    // Handlers keep the application object alive through their own reference.
    auto with_app = [app](http::Response (*fn)(AppCell&, http::Request&)) {
        return [app, fn](http::Request& request) { return fn(*app, request); };
    };

    http::Router protected_routes;
    add_protected_auth_routes(protected_routes, auth);
    protected_routes.put("/tavik/restore", with_app(restore_handler));
    protected_routes.get("/tavik/reboot", with_app(reboot_handler));
    protected_routes.get("/tavik/restartapp", with_app(restart_app_handler));
    protected_routes.get("/tavik/save", with_app(save_handler));
    // Modbus test request
    protected_routes.post("/tavik/modbus/test", modbus::modbus_test_handler);
    protected_routes.get("/tavik/errors", errors_get_handler);
    // Firmware update
    protected_routes.post("/tavik/firmware", with_app(update::firmware_post), {.stream_body = true});
    protected_routes.get("/tavik/update/check", with_app(update::update_check_get));
    protected_routes.post("/tavik/update/download", with_app(update::update_download_post));
    protected_routes.del("/tavik/errors", errors_delete_handler);
    // Network administration
    protected_routes.get("/tavik/netd", with_app(netd_get));
    protected_routes.post("/tavik/netd", with_app(netd_post));
    protected_routes.get("/tavik/routing", routing_get);
    protected_routes.post("/tavik/routing", routing_post);
    protected_routes.get("/tavik/firewall", firewall_get);
    protected_routes.post("/tavik/firewall", firewall_post);
    protected_routes.get("/tavik/ssh-keys", ssh_keys_get);
    protected_routes.post("/tavik/ssh-keys", ssh_keys_post);
    protected_routes.get("/tavik/chrony", with_app(chrony_get));
    protected_routes.post("/tavik/chrony", with_app(chrony_post));
    protected_routes.get("/tavik/wireguard", wireguard_get);
    protected_routes.post("/tavik/wireguard", wireguard_post);
    protected_routes.del("/tavik/wireguard", wireguard_delete);
    protected_routes.post("/tavik/ping", ping_post);
    // Mail test send
    protected_routes.post("/tavik/mail/test", mail::mail_test_handler);
    protected_routes.route_layer(auth_middleware(env));

    http::Router router;
    router.merge(std::move(public_routes));
    router.merge(std::move(protected_routes));
    router.serve_ui(ui_root);
    return router;
}

}  // namespace tavik

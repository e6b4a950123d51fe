#pragma once
// Handlers of the administrative network routes: network daemon settings,
// extra routes, firewall ports, SSH keys, NTP servers, the WireGuard tunnel
// and ping. All are blocking routes: they read and replace settings files
// and run short outside programs inside the request.
#include "core/app.hpp"
#include "http/message.hpp"

namespace tavik {
http::Response netd_get(AppCell& cell, http::Request& request);
http::Response netd_post(AppCell& cell, http::Request& request);
http::Response routing_get(http::Request& request);
http::Response routing_post(http::Request& request);
http::Response firewall_get(http::Request& request);
http::Response firewall_post(http::Request& request);
http::Response ssh_keys_get(http::Request& request);
http::Response ssh_keys_post(http::Request& request);
http::Response chrony_get(AppCell& cell, http::Request& request);
http::Response chrony_post(AppCell& cell, http::Request& request);
http::Response wireguard_get(http::Request& request);
http::Response wireguard_post(http::Request& request);
http::Response wireguard_delete(http::Request& request);
http::Response ping_post(http::Request& request);
}  // namespace tavik

#pragma once
// Handlers of the core routes: save, restore, restart, reboot and the error buffer.
#include "core/app.hpp"
#include "http/message.hpp"

namespace tavik {
http::Response save_handler(AppCell& cell, http::Request& request);
http::Response restore_handler(AppCell& cell, http::Request& request);
http::Response restart_app_handler(AppCell& cell, http::Request& request);
http::Response reboot_handler(AppCell& cell, http::Request& request);
http::Response errors_get_handler(http::Request& request);
http::Response errors_delete_handler(http::Request& request);
}  // namespace tavik

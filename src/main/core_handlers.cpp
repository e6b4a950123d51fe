#include "main/core_handlers.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "datafile/datafile.hpp"
#include "error_buffer/error_buffer.hpp"
#include "http/json_body.hpp"
#include "lifecycle/install_flag.hpp"
#include "lifecycle/lifecycle.hpp"

namespace tavik {
namespace {
http::Response conflict(const char* text) { return http::Response::json(409, nlohmann::json{{"error", text}}); }

// The optional `src` query parameter of the error-buffer routes: absent, or
// one of the buffer's source names.
Result<std::optional<error_buffer::Source>, http::Response> error_source(const http::Request& request) {
    http::QueryFields fields(request.query);
    auto src = fields.text("src");
    if (!src) return Err{http::query_rejection(src.error())};
    if (!*src) return std::optional<error_buffer::Source>{};
    auto parsed = error_buffer::parse_source(**src);
    if (!parsed) return Err{http::Response::json(400, nlohmann::json{{"error", "unknown src: " + **src}})};
    return std::optional<error_buffer::Source>{parsed};
}
}  // namespace

http::Response save_handler(AppCell& cell, http::Request&) {
    std::shared_lock lock(cell.lock);
    auto saved = save_data_file();
    if (!saved)
        return http::Response::json(
            500, nlohmann::json{{"error", fmt::format("failed to validate request, msg: {}", saved.error())}});
    return http::Response::empty(204);
}

http::Response restore_handler(AppCell& cell, http::Request& request) {
    auto backup = http::json_body(request);
    if (!backup) return std::move(backup.error());
    // The text is read; a large backup is held once from here on.
    std::string().swap(request.body);
    if (update_install_running.load()) return conflict(kInstallBlocksRestart);
    std::unique_lock lock(cell.lock);
    auto written = restore_data_file(std::move(*backup), cell.app.data_file);
    if (!written) return http::Response::empty(500);
    restart_app(true);
    return http::Response::empty(204);
}

http::Response restart_app_handler(AppCell& cell, http::Request&) {
    if (update_install_running.load()) return conflict(kInstallBlocksRestart);
    std::shared_lock lock(cell.lock);
    restart_app(false);
    return http::Response::empty(204);
}

http::Response reboot_handler(AppCell& cell, http::Request&) {
    if (update_install_running.load()) return conflict(kInstallBlocksReboot);
    std::shared_lock lock(cell.lock);
    reboot_system();
    return http::Response::empty(204);
}

http::Response errors_get_handler(http::Request& request) {
    auto src = error_source(request);
    if (!src) return std::move(src.error());
    return http::Response::json(200, error_buffer::list(*src));
}

http::Response errors_delete_handler(http::Request& request) {
    auto src = error_source(request);
    if (!src) return std::move(src.error());
    error_buffer::clear(*src);
    return http::Response::empty(204);
}
}  // namespace tavik

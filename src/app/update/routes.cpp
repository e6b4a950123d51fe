#include "update/routes.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit_log/audit_log.hpp"
#include "auth/authorize.hpp"
#include "common/console.hpp"
#include "common/panic.hpp"
#include "foundation/thread.hpp"
#include "http/json_body.hpp"
#include "update/install.hpp"
#include "update/server.hpp"
#include "update/status.hpp"
#include "update/storage.hpp"

namespace tavik::update {
namespace {

http::Response error_answer(int status, const std::string& text) {
    return http::Response::json(status, nlohmann::json{{"error", text}});
}

http::Response started() { return http::Response::json(202, nlohmann::json{{"started", true}}); }

// The long work could not begin: the request fails before its task starts,
// so `busy` (the task's and the handler's) goes with this answer and the next
// request is free to try again.
http::Response not_started(const std::string& error) {
    const std::string text = spawn_failure_text(error);
    console_err(fmt::format("[update] {}\n", text));
    return error_answer(500, text);
}

std::string user_id(const http::Request& request) {
    const auto* user = request.extension<AuthUser>();
    return user ? user->id : std::string();
}

void update_download_task(const std::shared_ptr<BusyRelease>& busy, std::optional<std::string> version, std::string dir,
                          std::string update_url, std::string app_version) {
    (void)busy;  // released when this task ends, however it ends
    auto fetched = update_fetch(version, dir, update_url, app_version);
    if (!fetched) {
        console_err(fmt::format("[update] {}\n", fetched.error()));
        return;
    }
    update_install(fetched->version, dir);
    console_out(fmt::format("[update] {} downloaded, waiting for restart\n", fetched->version));
}

void firmware_install_task(const std::shared_ptr<BusyRelease>& busy, std::string dir) {
    (void)busy;
    update_install(std::nullopt, dir);
}

}  // namespace

http::Response update_check_get(const UpdateApp& app, http::Request&) {
    auto outcome = update_check(app.settings().update_url, app.app_version);
    if (!outcome) return error_answer(502, outcome.error());
    return http::Response::json_text(200, std::move(outcome->text));
}

http::Response update_download_post(const UpdateApp& app, http::Request& request) {
    auto body = http::json_body_as<UpdateDownloadRequest>(request);
    if (!body) return std::move(body.error());
    auto [dir, update_url] = app.settings();
    if (update_busy.exchange(true)) return error_answer(409, "a download is already running");
    auto busy = std::make_shared<BusyRelease>();
    nlohmann::json version = body->version ? nlohmann::json(*body->version) : nlohmann::json(nullptr);
    // Started before the audit entry, which records the 202 of a started task.
    Status task = start_detached("update", [busy, v = body->version, dir, update_url,
                                            app_version = app.app_version]() mutable {
        update_download_task(busy, std::move(v), std::move(dir), std::move(update_url), std::move(app_version));
    });
    if (!task) return not_started(task.error());
    audit_config_change(user_id(request), "POST", request.path, nlohmann::json{{"version", version}},
                        202);
    return started();
}

http::Response firmware_post(const UpdateApp& app, http::Request& request) {
    auto content_type = request.headers.get("content-type");
    auto boundary = content_type ? multipart_boundary(*content_type) : std::nullopt;
    if (!boundary) return http::Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
    if (update_busy.exchange(true)) return error_answer(409, "an update is already running");
    auto busy = std::make_shared<BusyRelease>();
    std::string dir = app.settings().firmware_dir;
    // The body goes from the network to the disk piece by piece as the form
    // reader releases it; a body the server already holds (a direct call) is
    // cut into the same pieces.
    std::string_view rest = request.body;
    BodyChunks next_chunk = [&request, &rest]() -> Result<std::string_view> {
        if (request.body_source) return request.body_source->next();
        std::string_view chunk = rest.substr(0, http::BodySource::kPiece);
        rest.remove_prefix(chunk.size());
        return chunk;
    };
    auto stored = store_uploaded_firmware(dir, *boundary, next_chunk, kUploadLimit);
    if (!stored) {
        switch (stored.error().kind) {
            case UploadFailure::NoPart:
                return error_answer(400, "no file in the upload");
            case UploadFailure::Read:
                return error_answer(400, fmt::format("upload failed: {}", stored.error().text));
            case UploadFailure::Store:
                console_err(stored.error().text + "\n");
                return error_answer(500, "could not store the firmware file");
        }
    }
    console_out("Firmware file write was successful\n");
    Status task = start_detached("update", [busy, dir]() mutable { firmware_install_task(busy, std::move(dir)); });
    if (!task) return not_started(task.error());
    audit_config_change(user_id(request), "POST", request.path,
                        nlohmann::json{{"file", stored->filename}, {"size", stored->size}}, 202);
    return started();
}

}  // namespace tavik::update

#pragma once
// The update routes: GET "/tavik/update/check", POST "/tavik/update/download"
// and POST "/tavik/firmware". The long work runs on a thread of its own; the
// handlers answer 202 once it is started.
#include <functional>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "json/record.hpp"

namespace tavik::update {

struct UpdateDownloadRequest {
    std::optional<std::string> version;
};
constexpr auto json_record(const UpdateDownloadRequest*) {
    return json::record("UpdateDownloadRequest", json::field<&UpdateDownloadRequest::version>("version"));
}

// What the routes read from the application's settings, taken afresh for each
// request (a saved configuration changes them).
struct UpdateSettings {
    std::string firmware_dir;
    std::string update_url;
};
// The application as the routes reach it: its settings, read under its own
// lock, and the program's version that the check reports.
struct UpdateApp {
    std::function<UpdateSettings()> settings;
    std::string app_version;
};

http::Response update_check_get(const UpdateApp& app, http::Request& request);
http::Response update_download_post(const UpdateApp& app, http::Request& request);
http::Response firmware_post(const UpdateApp& app, http::Request& request);

// The body size an upload may have (the HTTP layer's request body limit).
inline constexpr uint64_t kUploadLimit = 16ull * 1024 * 1024;

}  // namespace tavik::update

#pragma once
// The update routes: GET "/tavik/update/check", POST "/tavik/update/download"
// and POST "/tavik/firmware". The long work runs on a thread of its own; the
// handlers answer 202 once it is started.
#include <optional>
#include <string>

#include "core/app.hpp"
#include "http/message.hpp"
#include "json/record.hpp"

namespace tavik::update {

struct UpdateDownloadRequest {
    std::optional<std::string> version;
};
constexpr auto json_record(const UpdateDownloadRequest*) {
    return json::record("UpdateDownloadRequest", json::field<&UpdateDownloadRequest::version>("version"));
}

http::Response update_check_get(AppCell& cell, http::Request& request);
http::Response update_download_post(AppCell& cell, http::Request& request);
http::Response firmware_post(AppCell& cell, http::Request& request);

// The body size an upload may have (the HTTP layer's request body limit).
inline constexpr uint64_t kUploadLimit = 16ull * 1024 * 1024;

}  // namespace tavik::update

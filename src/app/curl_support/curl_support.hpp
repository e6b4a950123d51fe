#pragma once
// What every libcurl user of the program shares: the process-wide set-up, the
// roots it trusts and the URL handle. Easy handles stay with their users.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace tavik {

// libcurl's process-wide set-up, once, before the first handle.
void curl_global();

// The CA bundle every client trusts, through the root prefix.
std::string ca_bundle_path();

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL, or nothing when the URL lacks it.
std::optional<std::string> curl_url_part(CURLU* u, CURLUPart part, unsigned flags = 0);

}  // namespace tavik

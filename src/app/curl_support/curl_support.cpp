#include "curl_support/curl_support.hpp"

#include <mutex>

#include "common/sys_path.hpp"

namespace tavik {

void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ca_bundle_path() { return sys_path("/etc/ssl/certs/ca-certificates.crt"); }

std::optional<std::string> curl_url_part(CURLU* u, CURLUPart part, unsigned flags) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace tavik

#include "curl_support/curl_support.hpp"

#include <algorithm>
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

bool BoundedBody::append(std::string_view piece) {
    if (over_ || piece.size() > limit_ - text_.size()) {
        over_ = true;
        return false;
    }
    const std::size_t need = text_.size() + piece.size();
    // Grown here, into a fresh string, because both append's own doubling and
    // reserve on a string that holds text may go up to twice the limit.
    if (need > text_.capacity()) {
        std::string grown;
        grown.reserve(std::min(limit_, std::max(need, 2 * text_.capacity())));
        grown.append(text_);
        text_.swap(grown);
    }
    text_.append(piece);
    return true;
}

void BoundedBody::attach(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BoundedBody::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
}

size_t BoundedBody::write(char* data, size_t size, size_t count, void* self) {
    const size_t n = size * count;
    // Any count other than n ends the transfer.
    return static_cast<BoundedBody*>(self)->append(std::string_view(data, n)) ? n : 0;
}

}  // namespace tavik

// Header values from clients: Range (against a few file sizes), HTTP dates and
// the Authorization header's Bearer and Basic credentials.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "auth/auth_middleware.hpp"
#include "http/static_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavik;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (uint64_t file_size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, UINT64_MAX}) {
        const http::RangeRequest r = http::parse_range(text, file_size);
        if (r.kind == http::RangeRequest::Kind::Partial) {
            // A partial answer always lies inside the file and is never empty.
            if (r.range.length == 0 || r.range.first >= file_size ||
                r.range.length > file_size - r.range.first)
                std::abort();
        }
    }
    if (auto t = http::parse_http_date(text)) (void)http::http_date(*t);

    const Credentials c = parse_authorization(std::optional<std::string_view>(text));
    if (const auto* basic = std::get_if<BasicCredentials>(&c)) {
        if (basic->username.size() + basic->password.size() > text.size()) std::abort();
    }
    return 0;
}

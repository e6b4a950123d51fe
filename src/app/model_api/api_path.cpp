#include "model_api/api_path.hpp"

#include "foundation/utf8.hpp"
#include "http/message.hpp"

namespace tavik {

std::vector<std::string> api_path_segments(std::string_view raw_path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= raw_path.size()) {
        size_t slash = raw_path.find('/', start);
        if (slash == std::string_view::npos) slash = raw_path.size();
        if (slash > start) out.emplace_back(raw_path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

Result<ApiPointer> api_pointer_from_path(std::string_view raw_path) {
    ApiPointer out;
    constexpr std::string_view prefix = "/api/";
    if (raw_path.substr(0, prefix.size()) == prefix) out.capture = http::percent_decode(raw_path.substr(prefix.size()));
    if (!utf8_valid(out.capture)) return err("Invalid UTF-8 in `path`");
    // Empty segments stay: /api/a//b is the member "" between a and b, so a
    // write never lands on a shorter path than the one sent.
    out.pointer = "/" + out.capture;
    if (out.pointer.ends_with('/')) out.pointer.pop_back();
    return out;
}

}  // namespace tavik

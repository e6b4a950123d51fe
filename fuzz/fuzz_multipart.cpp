// The streaming multipart form reader and the boundary parameter of the
// content type, on arbitrary bytes cut at an arbitrary size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t step = data[0] == 0 ? 1 : data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // The first line is the content type, the rest the body.
    auto eol = rest.find('\n');
    std::string_view content_type = rest.substr(0, eol);
    std::string_view body = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    auto boundary = tavik::update::multipart_boundary(content_type);
    tavik::update::MultipartReader reader(boundary ? *boundary : std::string("b"));
    std::string content;
    for (size_t at = 0; at < body.size(); at += step) {
        if (!reader.feed(body.substr(at, step), [&](std::string_view d) {
                content.append(d);
                return true;
            }))
            break;
    }
    bool complete = reader.finish();
    // Content comes only out of the body, and never more of it than was fed.
    if (content.size() > body.size()) __builtin_trap();
    if (complete && body.find(content) == std::string_view::npos) __builtin_trap();
    return 0;
}

// The update server's answers: the check's list of versions and the release
// record of a named version, as bytes under the content type the server
// gave (the input's first line; the rest is the body). The text the program
// keeps and shows is UTF-8 whatever the charset, and every offered download
// address is judged against the server's origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/utf8.hpp"
#include "update/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavik::update;
    if (size > 70000) return -1;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto eol = input.find('\n');
    const std::string_view content_type = input.substr(0, eol);
    const std::string_view body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

    const std::string text = decode_answer(body, content_type);
    if (!tavik::utf8_valid(text)) std::abort();
    static const std::string server = "https://update.example.com:8443/base/";

    if (auto check = tavik::json::from_text<CheckResponse>(text)) {
        for (const auto& u : check->updates) {
            (void)same_origin(u.url, server);
            (void)join_url(server, "/release/" + u.version);
        }
        if (check->current && check->current->update_to) (void)join_url(server, *check->current->update_to);
    }
    if (auto record = tavik::json::from_text<Update>(text)) {
        // The same address is always its own origin when it has one.
        if (same_origin(record->url, server) != same_origin(server, record->url)) std::abort();
    }
    (void)device_id_from(body);
    return 0;
}

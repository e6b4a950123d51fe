// The texts of a script's HTTP request (URL, method, header names and values)
// and the response body conversion with its Content-Type test.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "curl_support/curl_support.hpp"
#include "foundation/utf8.hpp"
#include "http_client/request.hpp"

namespace {

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// What a URL sent or logged never holds raw: blanks, controls, bytes above 0x7E.
bool has_raw(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavik::http_client;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (auto u = parse_http_url(text)) {
        // What is sent and logged is a clean absolute http(s) URL, and the
        // logged one carries neither credentials nor a query.
        if (has_raw(u->url) || has_raw(u->log_url)) std::abort();
        if (u->url.rfind("http://", 0) != 0 && u->url.rfind("https://", 0) != 0) std::abort();
        tavik::CurlUrl again(curl_url());
        if (curl_url_set(again.get(), CURLUPART_URL, u->log_url.c_str(), 0) != CURLUE_OK) std::abort();
        if (tavik::curl_url_part(again.get(), CURLUPART_USER) || tavik::curl_url_part(again.get(), CURLUPART_PASSWORD) ||
            tavik::curl_url_part(again.get(), CURLUPART_QUERY))
            std::abort();
    }

    if (auto m = parse_http_method(text)) {
        if (m->empty() || has_control(*m) || m->find(' ') != std::string::npos) std::abort();
    }

    // A header line built from a valid name and value cannot be split.
    const std::size_t cut = text.empty() ? 0 : flags % (text.size() + 1);
    const std::string_view name = text.substr(0, cut);
    const std::string_view value = text.substr(cut);
    if (valid_header_name(name) && valid_header_value(value)) {
        if (name.find_first_of("\r\n:") != std::string_view::npos) std::abort();
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
    }

    if (text.size() >= sizeof(double)) {
        double d;
        std::memcpy(&d, text.data(), sizeof d);
        const std::string s = float_header_text(d);
        if (std::isfinite(d) && (std::strtod(s.c_str(), nullptr) != d || s.find('e') != std::string::npos))
            std::abort();
    }

    const std::optional<std::string> ctype = (flags & 2) ? std::optional<std::string>(std::string(name)) : std::nullopt;
    const Json body = convert_body(value, (flags & 1) != 0, ctype);
    if (value.empty() != body.is_null()) std::abort();
    if (body.is_string() && !tavik::utf8_valid(body.get_ref<const std::string&>())) std::abort();
    (void)is_json_content_type(text);
    return 0;
}

#include "http_client/request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"
#include "curl_support/curl_support.hpp"
#include "foundation/ascii.hpp"
#include "foundation/backoff.hpp"
#include "json/json.hpp"

namespace tavik::http_client {

namespace {

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

}  // namespace

Result<ParsedUrl> parse_http_url(std::string_view text) {
    // The parser stops at the first NUL; such a URL could not be what was meant.
    if (text.find('\0') != std::string_view::npos) return err(std::string("URL contains a NUL byte"));
    CurlUrl u(curl_url());
    if (!u) return err(std::string("out of memory"));
    const std::string input(text);
    // Blanks and bytes above 0x7F inside the URL are percent-encoded rather
    // than sent raw; no default scheme, so a relative URL is refused. Newer
    // libcurl refuses a blank before encoding it unless told to allow it.
    const CURLUcode rc =
        curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    if (rc != CURLUE_OK) return err(std::string(curl_url_strerror(rc)));
    const auto scheme = curl_url_part(u.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return err(fmt::format("scheme {} is not http or https", scheme.value_or("")));
    const auto host = curl_url_part(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) return err(std::string("no host"));
    auto full = curl_url_part(u.get(), CURLUPART_URL);
    if (!full) return err(std::string("cannot be written back"));
    // The log form loses the credentials and the query, which often carry keys.
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
    auto shown = curl_url_part(u.get(), CURLUPART_URL);
    return ParsedUrl{std::move(*full), shown ? std::move(*shown) : std::string()};
}

Result<std::string> parse_http_method(std::string_view text) {
    if (text.empty()) return err(std::string("empty method"));
    if (!is_token(text)) return err(std::string("not a method token"));
    return std::string(text);
}

bool valid_header_name(std::string_view name) { return is_token(name); }

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string float_header_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation without precision gives the shortest digits that read
    // back to the same value; a whole number has no fraction part.
    std::array<char, 400> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf.data(), end);
}

bool is_json_content_type(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
    return ascii_lower(value).find("application/json") != std::string::npos;
}

Json convert_body(std::string_view bytes, bool parse_json, const std::optional<std::string>& content_type) {
    if (bytes.empty()) return nullptr;
    if (parse_json && content_type && is_json_content_type(*content_type)) {
        auto parsed = json::parse(bytes);
        if (parsed) return std::move(*parsed);
    }
    return utf8_lossy(bytes);
}

AttemptResult classify_attempt(const AttemptOutcome& outcome, bool parse_json) {
    AttemptResult r;
    switch (outcome.kind) {
        case AttemptOutcome::Kind::Timeout:
            r.error = "timeout";
            r.retryable = true;
            return r;
        case AttemptOutcome::Kind::ConnectFailed:
            r.error = "network_error";
            r.retryable = true;
            return r;
        case AttemptOutcome::Kind::OtherFailure:
            r.error = "network_error";
            return r;
        case AttemptOutcome::Kind::BodyTooLarge:
            r.status = outcome.status;
            r.error = "body_too_large";
            return r;
        case AttemptOutcome::Kind::Response:
            break;
    }
    r.status = outcome.status;
    r.body = convert_body(outcome.body, parse_json, outcome.content_type);
    if (outcome.status >= 400) {
        r.error = fmt::format("http_{}", outcome.status);
        r.retryable = outcome.status >= 500;
    }
    return r;
}

milliseconds http_backoff(std::uint64_t retry) {
    static const Backoff pauses = Backoff::steps({milliseconds(500), milliseconds(2000), milliseconds(5000)});
    // Past the list the last pause repeats, so a number beyond size_t may stop at its largest.
    return *pauses.pause(static_cast<std::size_t>(std::min<std::uint64_t>(retry, SIZE_MAX)));
}

}  // namespace tavik::http_client

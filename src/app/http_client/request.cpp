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

// A blank, a control or a byte above 0x7E: never sent or logged raw.
bool unsafe_in_url(unsigned char c) { return c <= 0x20 || c >= 0x7F; }
// What a URL from a script may hold and is encoded; controls are refused.
bool encoded_in_url(unsigned char c) { return c == ' ' || c >= 0x80; }

template <typename Pred>
std::string percent_encode_if(std::string_view text, Pred encode) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (encode(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool has_unsafe(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return unsafe_in_url(static_cast<unsigned char>(c)); });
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
    // Blanks and bytes above 0x7F are percent-encoded here, in every part,
    // before libcurl reads the URL: what libcurl encodes itself differs
    // between its versions (7.88 leaves blanks in the fragment and the user
    // part raw, and bytes above 0x7F in the host and the fragment). Controls
    // are libcurl's to refuse. No default scheme, so a relative URL is refused.
    const std::string input = percent_encode_if(text, encoded_in_url);
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), 0);
    if (rc != CURLUE_OK) return err(std::string(curl_url_strerror(rc)));
    const auto scheme = curl_url_part(u.get(), CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return err(fmt::format("scheme {} is not http or https", scheme.value_or("")));
    const auto host = curl_url_part(u.get(), CURLUPART_HOST);
    if (!host || host->empty()) return err(std::string("no host"));
    // A name is ASCII (a library that decodes the encoded host gives it back raw).
    if (has_unsafe(*host)) return err(std::string("host is not plain ASCII"));
    auto full = curl_url_part(u.get(), CURLUPART_URL);
    if (!full) return err(std::string("cannot be written back"));
    if (has_unsafe(*full)) return err(std::string("holds a control character"));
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

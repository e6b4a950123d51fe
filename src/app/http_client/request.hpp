#pragma once
// One outgoing HTTP request of a script, and the pure steps around it: the
// checks of its texts, the conversion of a response body and the retry rule.
// No I/O here, so every step is testable and fuzzable from plain bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tavik::http_client {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// Largest response body kept; exactly this many bytes are still accepted.
inline constexpr std::size_t kMaxBodyBytes = 1048576;
// Upper bounds of what a script may ask for, so no request holds its permit
// for ever: 5 minutes per attempt and 10 retries (about 12 minutes in all).
inline constexpr std::uint64_t kMaxTimeoutMs = 300000;
inline constexpr std::uint64_t kMaxRetries = 10;
inline constexpr std::uint64_t kDefaultTimeoutMs = 5000;
inline constexpr std::uint64_t kDefaultRetries = 2;

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;      // normalized absolute URL, http or https
    std::string log_url;  // the same without userinfo and query, for log lines
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    milliseconds timeout{kDefaultTimeoutMs};
    std::uint64_t retries = kDefaultRetries;
    bool parse_json = false;
    std::optional<std::string> id;
};

struct ParsedUrl {
    std::string url;
    std::string log_url;
};
// An absolute http or https URL; the error is the reason it was refused.
Result<ParsedUrl> parse_http_url(std::string_view text);
// A method token (the caller upper-cases it); the error is the reason.
Result<std::string> parse_http_method(std::string_view text);
// The token rule of HTTP for field names.
bool valid_header_name(std::string_view name);
// Field-value bytes: visible ASCII, space, tab and bytes of 0x80 and above;
// no other control character (CR and LF above all).
bool valid_header_value(std::string_view value);
// A Lua float as a header text: shortest round-trip digits, never an exponent.
std::string float_header_text(double value);

// Whether a Content-Type value announces a JSON body: visible ASCII only,
// containing "application/json" once lower-cased.
bool is_json_content_type(std::string_view value);
// The body as it goes into the result record: null when empty, the parsed
// JSON value when asked for and announced, else the text with invalid UTF-8
// replaced.
Json convert_body(std::string_view bytes, bool parse_json, const std::optional<std::string>& content_type);

// What one attempt came to, as the client reports it.
struct AttemptOutcome {
    enum class Kind {
        Response,        // a response head arrived (body possibly cut short)
        BodyTooLarge,    // a response whose body passed kMaxBodyBytes
        Timeout,         // no response head within the time-out, or the client's own
        ConnectFailed,   // resolving or connecting (TLS included) failed
        OtherFailure,    // anything else of the client: redirects, protocol, ...
    };
    Kind kind = Kind::OtherFailure;
    long status = 0;
    std::string body;
    std::optional<std::string> content_type;
};

struct AttemptResult {
    std::optional<long> status;
    Json body;  // null when none
    std::optional<std::string> error;
    bool retryable = false;
};
AttemptResult classify_attempt(const AttemptOutcome& outcome, bool parse_json);

// The pause before retry number r (0 for the first).
milliseconds http_backoff(std::uint64_t retry);

}  // namespace tavik::http_client

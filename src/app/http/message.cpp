/*
 * Implements the data that passes between the server and its handlers: header fields, captures and
 * query fields on the way in, ready-made answers on the way out. Headers, captures and query pairs
 * are kept in plain vectors and searched linearly, so order of arrival is preserved. Text from the
 * URL is split first and percent-decoded afterwards, which keeps an encoded separator from acting
 * as one. Reading functions return either a value or an error, and the rejection helpers turn such
 * errors into plain text answers.
 */
#include "http/message.hpp"

#include <unistd.h>

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/ascii.hpp"
#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"

namespace tavik::http {

namespace {

// Read in both directions by the two functions below. Method::Other has no row, so each lookup
// needs its own fallback.
constexpr std::array<std::pair<Method, std::string_view>, 7> kMethodNames{{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Patch, "PATCH"},
    {Method::Delete, "DELETE"},
    {Method::Options, "OPTIONS"},
}};


}  // namespace

std::string_view method_name(Method method) {
    for (const auto& [m, name] : kMethodNames) {
        if (m == method) return name;
    }
    return "OTHER";
}

Method method_from_name(std::string_view name) {
    // Method names are case-sensitive tokens: "get" is not GET.
    for (const auto& [m, text] : kMethodNames) {
        if (text == name) return m;
    }
    return Method::Other;
}

// The view points into the stored field, so it is valid only until the headers are changed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& f : fields_) {
        if (iequals(f.name, name)) return std::string_view(f.value);
    }
    return std::nullopt;
}

// The field moves to the end of the order even when one of that name stood earlier, because the
// old ones are erased before the new one is added.
void Headers::set(std::string_view name, std::string value) {
    erase(name);
    add(name, std::move(value));
}

// Keeps fields of the same name that are already there; get() goes on returning the earliest of
// them.
void Headers::add(std::string_view name, std::string value) {
    fields_.push_back(Field{std::string(name), std::move(value)});
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::string PeerAddress::to_string() const {
    // A colon in the address marks IPv6, which needs brackets to keep the port apart: "::1" with
    // port 80 gives "[::1]:80".
    if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

FileRegion& FileRegion::operator=(FileRegion&& other) noexcept {
    // Without this check a self-move would close the descriptor and then go on holding its number.
    // Setting the source to -1 leaves one owner, so the descriptor is closed once.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        offset_ = other.offset_;
        length_ = other.length_;
    }
    return *this;
}

FileRegion::~FileRegion() {
    if (fd_ >= 0) ::close(fd_);
}

Response Response::text(int status_code, std::string body) {
    Response r(status_code);
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::json(int status_code, const nlohmann::json& value) {
    // In `json::` the name is looked up among namespaces and types only, so it finds the namespace
    // and not this function of the same name.
    return json_text(status_code, json::to_compact(value));
}

Response Response::json_text(int status_code, std::string body) {
    Response r(status_code);
    r.headers.set("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

// Leaves `body` empty and shares ownership of the text, so the bytes are not copied for each
// answer.
Response Response::json_shared(int status_code, std::shared_ptr<const std::string> body) {
    Response r(status_code);
    r.headers.set("content-type", "application/json");
    r.shared_body = std::move(body);
    return r;
}

Response Response::empty(int status_code) { return Response(status_code); }

Response Response::busy() {
    Response r = json_text(503, R"({"error":"busy"})");
    r.headers.set("retry-after", std::to_string(kBusyRetryAfterSeconds));
    return r;
}

// The pointer leads into captures_ and may dangle after the next set_capture().
const std::string* Request::capture(std::string_view name) const {
    for (const auto& [n, v] : captures_) {
        if (n == name) return &v;
    }
    return nullptr;
}

Result<std::string, Response> Request::capture_text(std::string_view name) const {
    const std::string* value = capture(name);
    // A missing name is a mismatch between handler and route pattern, hence 500; bytes that are
    // not UTF-8 come from the client, hence 400.
    if (!value) return Err{Response::text(500, "No paths parameters found for matched route")};
    if (!utf8_valid(*value)) {
        return Err{Response::text(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name))};
    }
    return *value;
}

void Request::set_capture(std::string name, std::string decoded_value) {
    for (auto& [n, v] : captures_) {
        if (n == name) {
            v = std::move(decoded_value);
            return;
        }
    }
    captures_.emplace_back(std::move(name), std::move(decoded_value));
}

// One pass from left to right, so decoded bytes are not decoded again: "%2541" becomes "%41", not
// "A". With plus_as_space, "a+b%2Bc" becomes "a b+c", because a decoded plus skips the replacement
// below.
std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text: in "%4" the index i + 2 equals the size, so the
        // "%" is copied as it is.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}


QueryFields::QueryFields(std::string_view raw_query) {
    size_t start = 0;
    // The last part ends at the size of the text, which puts start one past it and ends the loop.
    // "a=1&&b" gives the pairs a/"1" and b/"", the empty part between the ampersands being
    // dropped.
    while (start <= raw_query.size()) {
        size_t amp = raw_query.find('&', start);
        if (amp == std::string_view::npos) amp = raw_query.size();
        std::string_view part = raw_query.substr(start, amp - start);
        if (!part.empty()) {
            size_t eq = part.find('=');
            // Only the first "=" separates, so "a=b=c" has the value "b=c". Without one, eq is
            // npos and substr takes the whole part as the name.
            std::string_view name = part.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            pairs_.emplace_back(percent_decode(name, true), percent_decode(value, true));
        }
        start = amp + 1;
    }
}

// An absent field is a success holding nullopt, which callers must tell apart from the error for a
// repeated one.
Result<std::optional<std::string>> QueryFields::single(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [n, v] : pairs_) {
        if (n != name) continue;
        if (found) return err(fmt::format("duplicate field `{}`", name));
        found = v;
    }
    return found;
}

Result<std::optional<std::string>> QueryFields::text(std::string_view name) const { return single(name); }

Result<std::optional<bool>> QueryFields::boolean(std::string_view name) const {
    // A bad first value is reported before a repetition, as a reader that walks
    // the pairs in order would.
    std::optional<bool> found;
    for (const auto& [n, v] : pairs_) {
        if (n != name) continue;
        if (found) return err(fmt::format("duplicate field `{}`", name));
        if (v == "true") {
            found = true;
        } else if (v == "false") {
            found = false;
        } else {
            return err(std::string("provided string was not `true` or `false`"));
        }
    }
    return found;
}

// Absent gives nullopt, as in the other readers. "+5" gives 5, while "-1", "12a" and a lone "+"
// are invalid digits and 18446744073709551616 is too large.
Result<std::optional<uint64_t>> QueryFields::unsigned_integer(std::string_view name) const {
    std::optional<uint64_t> found;
    for (const auto& [n, v] : pairs_) {
        if (n != name) continue;
        if (found) return err(fmt::format("duplicate field `{}`", name));
        if (v.empty()) return err(std::string("cannot parse integer from empty string"));
        std::string_view digits = v;
        // from_chars accepts no leading plus, so one is removed here; a second plus still fails as
        // an invalid digit.
        if (digits.front() == '+') digits.remove_prefix(1);
        uint64_t parsed = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        if (ec == std::errc::result_out_of_range) return err(std::string("number too large to fit in target type"));
        // from_chars succeeds on a leading number alone: for "12a" it stops at the "a", and
        // comparing ptr with the end catches the rest.
        if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
            return err(std::string("invalid digit found in string"));
        }
        found = parsed;
    }
    return found;
}

Response query_rejection(const std::string& message) {
    return Response::text(400, fmt::format("Failed to deserialize query string: {}", message));
}

Response missing_extension_rejection() { return Response::text(500, "Missing request extension"); }

}  // namespace tavik::http

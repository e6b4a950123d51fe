/*
 * Turns a script's request table into an HttpRequest and hands it on without waiting for an
 * answer. sys_http reads the keys through small helpers that raise a Lua error at the first wrong
 * type, then checks the texts, and takes the in-flight permit last, so that no check is left to
 * fail once it is held. The permit then travels with the request into the handover. The handover
 * function and the lookup of the running rule are shared by all calls and replaced through the two
 * setters.
 */
#include "rules/lua_http.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "http_client/http_client.hpp"

namespace tavik::rules {

namespace {

using http_client::HttpHeader;
using http_client::HttpRequest;

// Never comes back, so callers need no return after it. The text is pushed with its length, so a
// zero byte in a script's value does not cut the message short.
[[noreturn]] void refuse(lua_State* L, std::string_view reason) {
    const std::string text = fmt::format("sys.http: {}", reason);
    lua_pushlstring(L, text.data(), text.size());
    lua_error(L);
    std::abort();  // lua_error does not return
}

// The view points into the Lua string and holds only while that value stays on the stack, so
// callers copy it before they pop. lua_tolstring turns a number into a string in place, which is
// why types are tested first.
std::string_view string_at(lua_State* L, int idx) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, idx, &n);
    return {s, n};
}

// A count of the request table: integers as they are, floats truncated toward
// zero; below zero (or NaN) refused; above the cap held at the cap.
std::uint64_t count_field(lua_State* L, const char* key, std::uint64_t fallback, std::uint64_t cap) {
    const int t = lua_getfield(L, 1, key);
    if (t == LUA_TNIL) {
        lua_pop(L, 1);
        // The fallback is returned as given; the cap applies to the script's own values.
        return fallback;
    }
    if (t != LUA_TNUMBER) refuse(L, fmt::format("{} must be a number", key));
    std::uint64_t value = 0;
    if (lua_isinteger(L, -1)) {
        const lua_Integer v = lua_tointeger(L, -1);
        if (v < 0) refuse(L, fmt::format("{} must be a non-negative number", key));
        value = std::min<std::uint64_t>(static_cast<std::uint64_t>(v), cap);
    } else {
        const lua_Number v = lua_tonumber(L, -1);
        // The sign is tested before the truncation: -0.5 is refused, although it would truncate to
        // 0.
        if (std::isnan(v) || v < 0) refuse(L, fmt::format("{} must be a non-negative number", key));
        const double whole = std::trunc(v);
        // Compared as doubles before the cast, because casting a double outside the 64-bit range
        // is undefined. Infinity gives the cap; 2.9 gives 2 under any cap above that.
        value = whole >= static_cast<double>(cap) ? cap : static_cast<std::uint64_t>(whole);
    }
    lua_pop(L, 1);
    return value;
}

// The type test is exact: a number is refused, though Lua would take it for a string. An empty
// string is a value, distinct from an absent key, so an empty body stays a body.
std::optional<std::string> optional_text(lua_State* L, const char* key, const char* refusal) {
    const int t = lua_getfield(L, 1, key);
    std::optional<std::string> out;
    if (t == LUA_TSTRING)
        out = std::string(string_at(L, -1));
    else if (t != LUA_TNIL)
        refuse(L, refusal);
    lua_pop(L, 1);
    return out;
}

std::string header_value_text(lua_State* L, int idx) {
    switch (lua_type(L, idx)) {
        case LUA_TSTRING:
            return std::string(trim_space(string_at(L, idx)));
        case LUA_TBOOLEAN:
            return lua_toboolean(L, idx) ? "true" : "false";
        case LUA_TNUMBER:
            if (lua_isinteger(L, idx)) return fmt::format("{}", lua_tointeger(L, idx));
            return http_client::float_header_text(lua_tonumber(L, idx));
        default:
            refuse(L, "header values must be string/number/bool");
    }
}

// A local static, built on first use; the setter assigns through the returned reference and
// sys_http calls through it.
HttpHandover& handover() {
    static HttpHandover h = http_client::http_request_task;
    return h;
}

std::atomic<RunningRule> g_running_rule{nullptr};

}  // namespace

void set_running_rule(RunningRule running_rule) { g_running_rule.store(running_rule, std::memory_order_release); }

// An empty function brings the default back, so sys_http never calls an empty one.
void set_http_handover(HttpHandover h) { handover() = h ? std::move(h) : HttpHandover(http_client::http_request_task); }

int sys_http(lua_State* L) {
    if (lua_type(L, 1) != LUA_TTABLE) refuse(L, "expected table");

    // Every key and type first.
    const int url_type = lua_getfield(L, 1, "url");
    if (url_type == LUA_TNIL) refuse(L, "missing url");
    if (url_type != LUA_TSTRING) refuse(L, "url must be a string");
    const std::string url(trim_space(string_at(L, -1)));
    lua_pop(L, 1);
    if (url.empty()) refuse(L, "missing url");

    std::optional<std::string> id = optional_text(L, "id", "id must be a string");
    if (id) {
        id = std::string(trim_space(*id));
        // An id of blanks alone counts as no id.
        if (id->empty()) id.reset();
    }
    std::string method_text(trim_space(optional_text(L, "method", "method must be a string").value_or("")));
    std::optional<std::string> body = optional_text(L, "body", "body must be a string");

    std::vector<HttpHeader> headers;
    const int headers_type = lua_getfield(L, 1, "headers");
    if (headers_type == LUA_TTABLE) {
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            // Tested before the key is read as text: converting a number key in place would
            // confuse the next lua_next.
            if (lua_type(L, -2) != LUA_TSTRING) refuse(L, "header names must be strings");
            std::string name(trim_space(string_at(L, -2)));
            if (name.empty()) refuse(L, "header name is empty");
            std::string value = header_value_text(L, -1);
            headers.push_back({std::move(name), std::move(value)});
            // Pops the value only; lua_next needs the key to find the following pair.
            lua_pop(L, 1);
        }
    } else if (headers_type != LUA_TNIL) {
        refuse(L, "headers must be a table");
    }
    lua_pop(L, 1);

    const std::uint64_t timeout_ms =
        count_field(L, "timeout_ms", http_client::kDefaultTimeoutMs, http_client::kMaxTimeoutMs);
    const std::uint64_t retries = count_field(L, "retries", http_client::kDefaultRetries, http_client::kMaxRetries);

    bool parse_json = false;
    const int pj = lua_getfield(L, 1, "parseJson");
    if (pj == LUA_TBOOLEAN)
        parse_json = lua_toboolean(L, -1) != 0;
    else if (pj != LUA_TNIL)
        refuse(L, "parseJson must be a boolean");
    lua_pop(L, 1);

    // Every text too, so that a refused call never takes a permit. The
    // refusal shows the URL as the script wrote it; what goes to libcurl is
    // the parser's encoded form, and the rules' log encodes control bytes.
    auto parsed = http_client::parse_http_url(url);
    if (!parsed) refuse(L, fmt::format("invalid_url: {}: {}", url, parsed.error()));

    // An absent method and a blank one both end up here as empty text.
    if (method_text.empty()) method_text = "GET";
    // Only ASCII letters are raised, whatever the locale: "get" becomes GET. The copy leaves the
    // script's spelling for the refusal.
    std::string upper = method_text;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto method = http_client::parse_http_method(upper);
    if (!method) refuse(L, fmt::format("invalid_method: {}", method_text));

    if (id && id->find('/') != std::string::npos) refuse(L, "id contains '/'");

    for (const auto& h : headers) {
        if (h.name.empty()) refuse(L, "header name empty");
        if (!http_client::valid_header_name(h.name)) refuse(L, fmt::format("invalid header name: {}", h.name));
        if (!http_client::valid_header_value(h.value)) refuse(L, fmt::format("invalid header value for {}", h.name));
    }

    // Loaded once, so the null test and the call use the same pointer; the acquire pairs with the
    // setter's release.
    const RunningRule running_rule = g_running_rule.load(std::memory_order_acquire);
    auto permit = http_client::http_inflight_gate().try_acquire(running_rule ? running_rule(L) : std::nullopt);
    if (!permit) refuse(L, "in-flight limit reached");

    HttpRequest request;
    request.method = std::move(*method);
    request.url = std::move(parsed->url);
    request.log_url = std::move(parsed->log_url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeout = std::chrono::milliseconds(timeout_ms);
    request.retries = retries;
    request.parse_json = parse_json;
    request.id = std::move(id);
    // Ownership of the texts and of the permit passes to the receiver here; this function keeps
    // neither.
    handover()(std::move(request), std::move(*permit));
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace tavik::rules

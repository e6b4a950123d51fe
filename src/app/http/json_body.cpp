/*
 * Turns a request body into a parsed JSON value, or into a ready-to-send error response. The
 * content type is checked before the body is parsed, so a request with the wrong type gets 415
 * even if its body is also malformed; a parse failure gives 400.
 */
#include "http/json_body.hpp"

#include <fmt/format.h>

#include "foundation/ascii.hpp"

namespace tavik::http {

namespace {

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        // The unsigned cast keeps bytes from 0x80 up from turning negative where char is signed,
        // which would make them pass as controls or blanks.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) return false;
        if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

bool has_json_content_type(const Request& request) {
    auto header = request.headers.get("content-type");
    if (!header) return false;
    std::string_view value = *header;
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        // Only visible ASCII and blanks make a readable header value.
        if ((u < 0x20 && c != '\t') || u >= 0x7F) return false;
    }
    // Without a ';', find gives npos and substr keeps the whole value; "application/json;
    // charset=utf-8" is cut to "application/json".
    std::string_view essence = trim_blanks(value.substr(0, value.find(';')));
    size_t slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    // A second slash lands in subtype and fails is_token, so "application/json/x" is refused.
    if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    // The last '+' counts: "problem+json" splits at index 7, leaving "json".
    size_t plus = subtype.rfind('+');
    return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

Response json_content_type_rejection() {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
}

Response json_syntax_rejection(const std::string& why) {
    return Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", why));
}

// For JSON that parsed but does not fit the target type; json_body itself never returns it.
Response json_data_rejection(const std::string& why) {
    return Response::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", why));
}

Result<json::Value, Response> json_body(const Request& request) {
    if (!has_json_content_type(request)) return Err{json_content_type_rejection()};
    Result<json::Value> value = json::parse(request.body);
    if (!value) return Err{json_syntax_rejection(value.error())};
    return std::move(value).value();
}

}  // namespace tavik::http

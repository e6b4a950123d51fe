#pragma once
// JSON request bodies. Each refusal is plain text and comes before the
// handler's own work, in this order: no JSON content type 415, a body that is
// not JSON 400, a body that does not fit the record 422.
#include <string>
#include <utility>

#include "common/result.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace tavik::http {

// "application/json", "application/json; charset=utf-8", "application/x+json"
// (type and subtype without regard to case).
bool has_json_content_type(const Request& request);

Response json_content_type_rejection();                   // 415
Response json_syntax_rejection(const std::string& why);   // 400
Response json_data_rejection(const std::string& why);     // 422

// (The JSON names are qualified in full: a unit compiled with this header may
// have said `using nlohmann::json` before it.)

// The body as one JSON value of any kind.
Result<::tavik::json::Value, Response> json_body(const Request& request);

// The body read into a declared record (see json/record.hpp).
template <class T>
Result<T, Response> json_body_as(const Request& request) {
    if (!has_json_content_type(request)) return Err{json_content_type_rejection()};
    Result<T> record = ::tavik::json::from_text<T>(request.body);
    if (record) return std::move(record).value();
    // The record reader reports syntax and shape alike; a plain parse tells
    // which of the two it was.
    Result<::tavik::json::Value> syntax = ::tavik::json::parse(request.body);
    if (!syntax) return Err{json_syntax_rejection(syntax.error())};
    return Err{json_data_rejection(record.error())};
}

}  // namespace tavik::http

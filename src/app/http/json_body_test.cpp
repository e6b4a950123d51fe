/*
 * Checks which content types count as JSON and what a client receives when a JSON body is accepted
 * or refused. The first test calls has_json_content_type on hand-made requests. The second starts
 * a server on a loopback port with two routes, one reading the body into a Login record and one
 * reading a bare value, then sends a table of requests to it and compares the status, the start of
 * the body and, for refusals, the content type.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/program_runtime.hpp"
#include "http/json_body.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_client.hpp"

namespace tavik::http {
namespace {

// username and password must be present in the JSON, while the optional code may be missing: the
// table below expects 200 without code and 422 without password.
struct Login {
    std::string username;
    std::string password;
    std::optional<std::string> code;
};
// The unnamed pointer only selects this overload by its type. The strings are the JSON keys, and a
// 422 answer quotes them, as in missing field `password`.
constexpr auto json_record(const Login*) {
    return json::record("Login", json::field<&Login::username>("username"),
                        json::field<&Login::password>("password"), json::field<&Login::code>("code"));
}

TEST(JsonBodyTest, ContentTypes) {
    // The accepted values show that case, parameters after a semicolon and surrounding blanks do
    // not matter, and that a +json suffix is enough. The refused ones show that the type must be
    // application and that jsonx does not pass for json.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/merge-patch+json", true},
        {"application/vnd.api+JSON;v=1", true},
        {" application/json ", true},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/x-www-form-urlencoded", false},
        {"application/", false},
        {"json", false},
        {"application/js\xC3\xA9on", false},
        {"", false},
    };
    for (const auto& [value, json] : cases) {
        Request r;
        r.headers.set("content-type", value);
        EXPECT_EQ(has_json_content_type(r), json) << value;
    }
    EXPECT_FALSE(has_json_content_type(Request{}));
}

// Refusals as a client sees them, through the server.
TEST(JsonBodyTest, RefusalsInOrder) {
    Router router;
    router.route(Method::Post, "/login", [](Request& r) {
        auto login = json_body_as<Login>(r);
        if (!login) return std::move(login.error());
        return Response::text(200, login->username + "/" + login->code.value_or("-"));
    });
    router.route(Method::Patch, "/value", [](Request& r) {
        auto value = json_body(r);
        if (!value) return std::move(value.error());
        return Response::json(200, *value);
    });
    ProgramRuntime rt(ProgramRuntime::Options{.workers = 2, .blocking = {}});
    // Port 0 lets the system pick a free port, and the real number is read back below. rt is
    // declared earlier, so it is destroyed after the server that was started on it.
    auto server = Server::start(rt, "127.0.0.1:0", std::move(router));
    ASSERT_TRUE(server) << server.error();
    const uint16_t port = (*server)->port();

    struct Case {
        std::string method;
        std::string target;
        std::string content_type;  // "" = no header
        std::string body;
        int status;
        std::string answer_prefix;
    };
    const std::string json = "application/json";
    // The text/plain row has a body that is not JSON either and still expects 415, because the
    // content type is judged first. The object sent with b before a is expected back with a first.
    const std::vector<Case> cases = {
        {"POST", "/login", json, R"({"username":"a","password":"b"})", 200, "a/-"},
        {"POST", "/login", "application/json; charset=utf-8", R"({"username":"a","password":"b","code":"1"})", 200,
         "a/1"},
        {"POST", "/login", "", R"({"username":"a","password":"b"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"POST", "/login", "text/plain", "not even json", 415,
         "Expected request with `Content-Type: application/json`"},
        {"POST", "/login", json, "", 400, "Failed to parse the request body as JSON: EOF while parsing a value"},
        {"POST", "/login", json, R"({"username":"a",)", 400, "Failed to parse the request body as JSON: "},
        {"POST", "/login", json, R"({"username":"a","password":"b"} x)", 400,
         "Failed to parse the request body as JSON: trailing characters"},
        {"POST", "/login", json, R"({"username":"a"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `password`"},
        {"POST", "/login", json, R"({"username":1,"password":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `1`"},
        {"POST", "/login", json, "[1]", 422, "Failed to deserialize the JSON body into the target type: "},
        {"PATCH", "/value", json, "true", 200, "true"},
        {"PATCH", "/value", json, R"({"b":1.5,"a":[null]})", 200, R"({"a":[null],"b":1.5})"},
        {"PATCH", "/value", "application/merge-patch+json", "1", 200, "1"},
        {"PATCH", "/value", "", "true", 415, "Expected request with `Content-Type: application/json`"},
        {"PATCH", "/value", json, "tru", 400, "Failed to parse the request body as JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.content_type + " " + c.body);
        std::string headers = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
        auto reply = testing::fetch(port, c.method, c.target, headers + "Content-Length: " +
                                                                  std::to_string(c.body.size()) + "\r\n",
                                    c.body);
        // ASSERT ends the whole test here, since the checks below dereference reply.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // With position 0, rfind can match only at the very start, so this is a starts-with test.
        // Rows whose prefix ends in a colon and a blank leave the detail after it open.
        EXPECT_EQ(reply->body.rfind(c.answer_prefix, 0), 0u) << reply->body;
        if (c.status >= 400) {
            EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

}  // namespace
}  // namespace tavik::http

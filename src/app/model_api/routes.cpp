#include "model_api/routes.hpp"

#include <utility>

#include <fmt/format.h>

#include "http/json_body.hpp"

namespace tavik {

http::Router model_api_routes(ModelBackend model, CallerId caller_id) {
    http::AsyncHandler read = [model](http::Request& q, http::Reply reply) {
        auto where = api_pointer_from_path(q.path);
        if (!where) return reply(http::Response::text(400, fmt::format("Invalid URL: {}", where.error())));
        get_pointer_text_async(model, *where, [reply = std::move(reply)](std::shared_ptr<const std::string> text) {
            // A small text is sent as its own copy; a large one may be sent to
            // several readers at once.
            if (text->size() < kSharedReadFloor) return reply(http::Response::json_text(200, *text));
            reply(http::Response::json_shared(200, std::move(text)));
        });
    };
    http::Handler patch = [model, caller_id = std::move(caller_id)](http::Request& q) {
        const std::string* caller = caller_id(q);
        if (!caller) return http::missing_extension_rejection();
        auto where = api_pointer_from_path(q.path);
        if (!where) return http::Response::text(400, fmt::format("Invalid URL: {}", where.error()));
        auto force = http::QueryFields(q.query).boolean("force");
        if (!force) return http::query_rejection(force.error());
        auto body = http::json_body(q);
        if (!body) return std::move(body.error());
        // The text is read; the value alone goes on (a large patch holds one copy).
        std::string().swap(q.body);
        return patch_pointer(model, *where, std::move(*body), q.headers, *caller, force->value_or(false));
    };

    // A model read needs no file and no application lock: with a session token
    // its authentication runs on the async worker, and the model's owner thread
    // writes the answer text, so the worker never waits.
    const http::RouteOptions read_inline{.blocking = true, .try_inline = true};
    http::Router router;
    for (const char* pattern : {"/api/*path", "/api/", "/api"}) {
        router.route_async(http::Method::Get, pattern, read, read_inline);
        router.route(http::Method::Patch, pattern, patch);
    }
    return router;
}

}  // namespace tavik

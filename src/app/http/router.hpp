#pragma once
// Routes from (method, path pattern) to handlers, route layers that wrap the
// handlers of one router, and the static web UI for every path no route takes.
//
// Patterns are literal paths ("/tavik/users") or a literal prefix ending in one
// wildcard ("/api/*path"): the wildcard captures the rest of the path after the
// prefix (never empty), percent-decoded. Paths are matched as received, before
// any decoding, so "/auth%2Flogin" is not "/auth/login".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace tavik::http {

class StaticFiles;

using Handler = std::function<Response(Request&)>;

// Hands an answer back; callable from any thread, exactly once.
using Reply = std::function<void(Response)>;
// A handler whose answer comes later, from another thread (a model read
// answered by the model's owner thread): it must not block, and it calls reply
// once. The request stays valid until then.
using AsyncHandler = std::function<void(Request&, Reply)>;

// The rest of the chain below a layer. Cheap to pass; valid only during the
// layer's call.
class Next {
public:
    template <class F>
    explicit Next(F& f)
        : object_(&f), call_([](void* object, Request& request) { return (*static_cast<F*>(object))(request); }) {}
    Response operator()(Request& request) const { return call_(object_, request); }

private:
    void* object_;
    Response (*call_)(void*, Request&);
};

// Answers early (401, 403, ...) or calls next, possibly after attaching
// extensions to the request. Layers decide on the request head alone: the
// server runs them before it reads the body (so a refused request never has its
// body read) and the handler afterwards; what a layer does with next's answer
// is not kept.
using Layer = std::function<Response(Request&, const Next&)>;

struct RouteOptions {
    // Runs the layers and the handler on the blocking pool, so they may take
    // locks, touch files and wait for the model. Only a handler that provably
    // never blocks should set this to false: it then runs on an async worker.
    bool blocking = true;
    // With blocking: the layers and the handler are first tried on the async
    // worker (Request::on_worker set); whichever answers Response::deferred()
    // runs again on the blocking pool. Saves two thread hops for the requests
    // that can be served from memory.
    bool try_inline = false;
    // The handler reads the body itself through Request::body_source while it
    // arrives, instead of the server holding it all first. The body limit and
    // deadlines stay the server's. Needs blocking and not try_inline: the
    // handler waits for the network.
    bool stream_body = false;
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // A GET route also answers HEAD (the same handler; the server drops the
    // body and keeps the headers) unless HEAD is registered on its own.
    // Registering one (method, pattern) twice is a programming error (panic).
    Router& route(Method method, std::string_view pattern, Handler handler, RouteOptions options = {});
    // A route answered by an AsyncHandler, which the server calls on the async
    // worker once the layers (run as `options` says) have passed.
    Router& route_async(Method method, std::string_view pattern, AsyncHandler handler, RouteOptions options = {});

    // Wraps each handler registered so far in this router; later layers wrap
    // earlier ones. Routes added afterwards are not wrapped, and neither is the
    // 405 answer for a method a path lacks.
    Router& route_layer(Layer layer);

    // Takes over the routes of other, each keeping its own layers.
    Router& merge(Router other);

    // Static web UI over ui_root for every path no route matches (GET and HEAD),
    // and ui_root + "/index.html" for a request no path can name.
    Router& serve_ui(std::string ui_root);

    // What the server does with a request: answer at once, or run a chain.
    struct Endpoint;
    struct Resolution {
        enum class Kind { Respond, Endpoint, Static, Fallback };
        Kind kind = Kind::Respond;
        Response response;                  // Respond
        const Endpoint* endpoint = nullptr;  // Endpoint
        bool blocking = true;               // run() may block
        bool try_inline = false;            // see RouteOptions
        bool stream_body = false;           // see RouteOptions
        // Layers (authentication) pass the request before its body is read;
        // false for a public route, whose body anyone may send.
        bool guarded = false;
        // Whether the request's body is used at all (the UI never reads one).
        bool wants_body() const { return kind == Kind::Endpoint; }
        // The endpoint answers through respond_async().
        bool answers_later() const;
    };
    // Matches the request (and stores its captures in it). Never blocks.
    Resolution resolve(Request& request) const;
    // The layers of an Endpoint: their refusal (or Response::deferred()), or
    // nothing when the request passed them all. May block like run().
    std::optional<Response> admit(const Resolution& resolution, Request& request) const;
    // What resolve() chose, after admit(): the handler alone for an Endpoint
    // (waiting for the answer of an AsyncHandler).
    Response respond(const Resolution& resolution, Request& request) const;
    // The AsyncHandler of an endpoint that answers_later(); never blocks.
    void respond_async(const Resolution& resolution, Request& request, Reply reply) const;
    // admit() and respond() in one call. May block when resolution.blocking.
    Response run(const Resolution& resolution, Request& request) const;
    // resolve() and run() in one synchronous call.
    Response handle(Request& request) const;

private:
    struct PathRoute;
    Endpoint& add(Method method, std::string_view pattern, RouteOptions options);
    std::vector<PathRoute> routes_;
    std::shared_ptr<const StaticFiles> ui_;
};

}  // namespace tavik::http

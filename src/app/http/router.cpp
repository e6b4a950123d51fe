/*
 * Maps a request to an endpoint, runs the route's layers and produces the answer. Routes are
 * registered first; resolve() then picks an endpoint, a ready answer or the UI, and the resulting
 * Resolution is handed to admit() and respond(), or to run() for both. The steps are separate so
 * that a caller can admit a request and then answer it through respond_async(). A Resolution
 * points into the router's own routes, so the router must stay in place and unchanged while one is
 * in use. Registration mistakes end in panic.
 */
#include "http/router.hpp"

#include <memory>

#include <fmt/format.h>

#include "common/panic.hpp"
#include "foundation/channel.hpp"
#include "http/static_files.hpp"

namespace tavik::http {

// Exactly one of handler and async is filled in, by route() or route_async() right after add() has
// created the endpoint.
struct Router::Endpoint {
    Handler handler;
    AsyncHandler async;  // set instead of handler
    std::vector<Layer> layers;  // innermost first
    bool blocking = true;
    bool try_inline = false;
    bool stream_body = false;

    // Runs the layers down to (not into) the handler; nothing when all passed.
    std::optional<Response> admit(size_t depth, Request& request) const {
        // Below the innermost layer nothing is left to refuse the request. Layers are stored
        // innermost first, so with two of them depth 2 runs layers[1], whose Next leads to
        // layers[0] at depth 1 and from there to this line.
        if (depth == 0) return std::nullopt;
        bool passed = false;
        // Stands in for the rest of the chain. A refusal from deeper down is handed to the outer
        // layer as the answer, so that layer may still change it; when all below passed, the layer
        // gets a blank Response in place of the handler's.
        auto below = [this, depth, &passed](Request& r) {
            std::optional<Response> refused = admit(depth - 1, r);
            if (refused) return std::move(*refused);
            passed = true;
            return Response();
        };
        Response answer = layers[depth - 1](request, Next(below));
        // A layer that never called its Next leaves passed false, and its answer is the refusal.
        // Once passed is true, the layer's answer is dropped, so changes it makes to the blank
        // Response do not reach the client.
        if (passed) return std::nullopt;
        return answer;
    }
};

struct Router::PathRoute {
    std::string pattern;
    bool wildcard = false;
    std::string prefix;        // wildcard: text before the capture, ends in "/"
    std::string capture_name;  // wildcard: name after "*"
    std::vector<std::pair<Method, Endpoint>> methods;

    const Endpoint* find(Method method) const {
        for (const auto& [m, e] : methods) {
            if (m == method) return &e;
        }
        return nullptr;
    }

    // Builds the Allow header of a 405. A GET route also answers HEAD, so routes for GET and POST
    // give "GET,HEAD,POST"; a HEAD route of its own is listed once.
    std::string allow() const {
        std::string out;
        auto append = [&](std::string_view name) {
            if (!out.empty()) out += ',';
            out += name;
        };
        for (const auto& [m, e] : methods) {
            append(method_name(m));
            if (m == Method::Get && !find(Method::Head)) append("HEAD");
        }
        return out;
    }
};

// Defaulted here and not in the class, because destroying or moving the routes needs the complete
// types defined above.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(Method method, std::string_view pattern, Handler handler, RouteOptions options) {
    add(method, pattern, options).handler = std::move(handler);
    return *this;
}

Router& Router::route_async(Method method, std::string_view pattern, AsyncHandler handler, RouteOptions options) {
    // The handler of a streaming route waits for each piece of the body, which does not go with an
    // answer given later through a Reply.
    if (options.stream_body) panic(fmt::format("a route answered later cannot stream its body: {}", pattern));
    add(method, pattern, options).async = std::move(handler);
    return *this;
}

// Finds or creates the route of exactly this pattern and appends an endpoint for the method; the
// caller fills in its handler. The reference leads into a vector, so it must be used before
// another method is added to the pattern.
Router::Endpoint& Router::add(Method method, std::string_view pattern, RouteOptions options) {
    if (pattern.empty() || pattern.front() != '/') panic(fmt::format("Paths must start with a `/`: {}", pattern));
    if (method == Method::Other) panic("routes take one of the known methods");
    if (options.stream_body && (!options.blocking || options.try_inline)) {
        panic(fmt::format("a route streaming its body must run on the blocking pool: {}", pattern));
    }
    PathRoute* target = nullptr;
    for (auto& r : routes_) {
        if (r.pattern == pattern) target = &r;
    }
    if (!target) {
        PathRoute r;
        r.pattern = std::string(pattern);
        size_t star = pattern.find('*');
        if (star != std::string_view::npos) {
            if (pattern[star - 1] != '/' || star + 1 == pattern.size() ||
                pattern.find_first_of("*/", star + 1) != std::string_view::npos) {
                panic(fmt::format("a wildcard must be the last segment of a pattern: {}", pattern));
            }
            r.wildcard = true;
            r.prefix = std::string(pattern.substr(0, star));
            r.capture_name = std::string(pattern.substr(star + 1));
        }
        routes_.push_back(std::move(r));
        target = &routes_.back();
    }
    if (target->find(method)) {
        panic(fmt::format("Overlapping method route. Handler for `{} {}` already exists", method_name(method),
                          pattern));
    }
    target->methods.emplace_back(method, Endpoint{{}, {}, {}, options.blocking, options.try_inline, options.stream_body});
    return target->methods.back().second;
}

// Wraps the endpoints registered so far; routes added afterwards do not get the layer. The last
// layer added is the outermost and runs first. Answers without an endpoint, such as 404, 405 and
// the UI, pass through no layer.
Router& Router::route_layer(Layer layer) {
    for (auto& r : routes_) {
        for (auto& [m, e] : r.methods) e.layers.push_back(layer);
    }
    return *this;
}

// Endpoints keep the layers they already have, so groups of routes with different layers can be
// built apart and then joined. Equal patterns are combined method by method, and a UI set on the
// other router replaces this one's.
Router& Router::merge(Router other) {
    for (auto& theirs : other.routes_) {
        PathRoute* mine = nullptr;
        for (auto& r : routes_) {
            if (r.pattern == theirs.pattern) mine = &r;
        }
        if (!mine) {
            routes_.push_back(std::move(theirs));
            continue;
        }
        for (auto& [m, e] : theirs.methods) {
            if (mine->find(m)) {
                panic(fmt::format("Overlapping method route. Handler for `{} {}` already exists", method_name(m),
                                  theirs.pattern));
            }
            mine->methods.emplace_back(m, std::move(e));
        }
    }
    if (other.ui_) ui_ = std::move(other.ui_);
    return *this;
}

Router& Router::serve_ui(std::string ui_root) {
    ui_ = std::make_shared<const StaticFiles>(std::move(ui_root));
    return *this;
}

// Exact patterns go before wildcards, and both go before the UI. The path is compared still
// percent-encoded; only the captured rest is decoded.
Router::Resolution Router::resolve(Request& request) const {
    Resolution out;
    const std::string& path = request.path;
    const PathRoute* matched = nullptr;
    for (const auto& r : routes_) {
        if (!r.wildcard && r.pattern == path) {
            matched = &r;
            break;
        }
    }
    if (!matched) {
        // The longest prefix wins when wildcards nest.
        for (const auto& r : routes_) {
            if (r.wildcard && path.size() > r.prefix.size() && path.compare(0, r.prefix.size(), r.prefix) == 0 &&
                (!matched || r.prefix.size() > matched->prefix.size())) {
                matched = &r;
            }
        }
        if (matched) {
            request.set_capture(matched->capture_name, percent_decode(std::string_view(path).substr(matched->prefix.size())));
        }
    }

    if (matched) {
        // Once a path has matched, the search is over: a missing method gives 405, even if a
        // shorter wildcard or the UI could have answered.
        const Endpoint* e = matched->find(request.method);
        // A HEAD route of its own wins; otherwise the GET endpoint answers, layers included.
        if (!e && request.method == Method::Head) e = matched->find(Method::Get);
        if (!e) {
            out.response = Response::empty(405).header("allow", matched->allow());
            return out;
        }
        out.kind = Resolution::Kind::Endpoint;
        out.endpoint = e;
        out.blocking = e->blocking;
        // An inline try has a meaning only for an endpoint that would otherwise go to the blocking
        // pool.
        out.try_inline = e->blocking && e->try_inline;
        out.stream_body = e->stream_body;
        out.guarded = !e->layers.empty();
        return out;
    }
    if (!ui_) {
        out.response = Response::empty(404);
        return out;
    }
    // The UI takes every path; only a target that is no path at all ("*", an
    // absolute URI the server could not reduce) falls through to index.html.
    out.kind = !path.empty() && path.front() == '/' ? Resolution::Kind::Static : Resolution::Kind::Fallback;
    // Opening and statting a UI file is a short call into the page cache, as a
    // web server's event loop makes it: a hop to the blocking pool and back
    // would cost more than the call.
    out.blocking = false;
    return out;
}

// Returns the refusal, or nothing when the request may go on to respond(). Resolutions without an
// endpoint have no layers and pass.
std::optional<Response> Router::admit(const Resolution& resolution, Request& request) const {
    if (resolution.kind != Resolution::Kind::Endpoint) return std::nullopt;
    return resolution.endpoint->admit(resolution.endpoint->layers.size(), request);
}

Response Router::run(const Resolution& resolution, Request& request) const {
    std::optional<Response> refused = admit(resolution, request);
    if (refused) return std::move(*refused);
    return respond(resolution, request);
}

// Does not run the layers: the caller must have had nothing back from admit() for this request.
Response Router::respond(const Resolution& resolution, Request& request) const {
    switch (resolution.kind) {
        case Resolution::Kind::Respond:
            // The resolution is const, so the ready answer is copied out of it.
            return resolution.response;
        case Resolution::Kind::Endpoint: {
            const Endpoint& e = *resolution.endpoint;
            if (!e.async) return e.handler(request);
            // Turns an answer given later into a returned one: the handler's reply sends into the
            // channel, and this thread blocks in receive() until it arrives.
            auto [sender, answer] = OneShot<Response>::make();
            // A Reply is copied around, the sender only shared: it goes with the
            // last copy.
            e.async(request, [reply = std::make_shared<OneShot<Response>::Sender>(std::move(sender))](Response r) {
                reply->send(std::move(r));
            });
            // A handler that drops its reply unanswered breaks its contract: the
            // request fails instead of holding this thread for ever.
            std::optional<Response> answered = answer.receive();
            return answered ? std::move(*answered) : Response::empty(500);
        }
        case Resolution::Kind::Static:
            return ui_->serve(request);
        case Resolution::Kind::Fallback:
            return ui_->serve_index(request);
    }
    return Response::empty(500);
}

bool Router::Resolution::answers_later() const { return kind == Kind::Endpoint && endpoint->async; }

// Precondition: answers_later() is true for this resolution, since neither the endpoint pointer
// nor async is checked here. Like respond(), it leaves the layers to an earlier admit().
void Router::respond_async(const Resolution& resolution, Request& request, Reply reply) const {
    resolution.endpoint->async(request, std::move(reply));
}

// The whole path in one call, on the calling thread; for an async endpoint it waits until the
// reply comes.
Response Router::handle(Request& request) const {
    Resolution resolution = resolve(request);
    return run(resolution, request);
}

}  // namespace tavik::http

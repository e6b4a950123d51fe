// Requests per second through routing, a route layer and a tiny handler, over
// one loopback keep-alive connection (each request waits for its answer).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/program_runtime.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/test_client.hpp"

namespace {

using namespace tavik::http;

struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/tavik-http-bench-XXXXXX";
        ui_root = ::mkdtemp(pattern);
        std::ofstream(ui_root + "/app.js") << std::string(2048, 'x');

        Router pub;
        pub.route(Method::Post, "/auth/login", [](Request&) { return Response::text(200, "ok"); });
        Router prot;
        // A table of the size the program carries.
        for (int i = 0; i < 30; ++i) {
            prot.route(Method::Get, "/tavik/route" + std::to_string(i),
                       [](Request&) { return Response::text(200, "ok"); });
        }
        prot.route(Method::Get, "/api/*path", [](Request& r) { return Response::text(200, *r.capture("path")); });
        prot.route(Method::Get, "/tavik/inline", [](Request&) { return Response::text(200, "ok"); },
                   RouteOptions{.blocking = false});
        prot.route_layer([](Request& r, const Next& next) {
            if (!r.headers.contains("authorization")) return Response::empty(401);
            return next(r);
        });
        Router app;
        app.merge(std::move(pub));
        app.merge(std::move(prot));
        app.serve_ui(ui_root);
        runtime = std::make_unique<tavik::ProgramRuntime>();
        auto started = Server::start(*runtime, "127.0.0.1:0", std::move(app));
        if (!started) std::abort();
        server = std::move(started.value());
    }
    ~Fixture() {
        server.reset();
        runtime.reset();
        std::filesystem::remove_all(ui_root);
    }
    std::string ui_root;
    std::unique_ptr<tavik::ProgramRuntime> runtime;
    std::unique_ptr<Server> server;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run(benchmark::State& state, const std::string& request) {
    testing::Client client(fixture().server->port());
    for (auto _ : state) {
        if (!client.send(request)) {
            state.SkipWithError("send failed");
            break;
        }
        auto reply = client.read_reply();
        if (!reply || (reply->status != 200)) {
            state.SkipWithError("bad reply");
            break;
        }
        benchmark::DoNotOptimize(reply->body.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HandlerOnBlockingPool(benchmark::State& state) {
    run(state, "GET /api/io/status/output1 HTTP/1.1\r\nHost: b\r\nAuthorization: x\r\n\r\n");
}
BENCHMARK(BM_HandlerOnBlockingPool)->UseRealTime();

void BM_HandlerInline(benchmark::State& state) {
    run(state, "GET /tavik/inline HTTP/1.1\r\nHost: b\r\nAuthorization: x\r\n\r\n");
}
BENCHMARK(BM_HandlerInline)->UseRealTime();

void BM_StaticFile2KiB(benchmark::State& state) { run(state, "GET /app.js HTTP/1.1\r\nHost: b\r\n\r\n"); }
BENCHMARK(BM_StaticFile2KiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/panic.hpp"
#include "common/program_runtime.hpp"

#include "foundation/utf8.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "http/test_client.hpp"
#include "test_support/eventually.hpp"
#include "test_support/fail_allocations.hpp"
#include "test_support/temp_dir.hpp"

namespace tavik::http {
namespace {

using testing::Client;
using testing::ClientOptions;
using testing::fetch;
using testing::Reply;
namespace fs = std::filesystem;

std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

struct Caller {
    std::string name;
};

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
uint64_t fnv(uint64_t digest, std::string_view bytes) {
    for (unsigned char c : bytes) digest = (digest ^ c) * 0x100000001b3ull;
    return digest;
}

// Bytes that tell their position, so a lost, doubled or reordered piece shows.
std::string pattern_body(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 + i / 977);
    return body;
}

// The head of a request to the streaming route, admitted by the layer.
std::string upload_head(std::string_view query, std::string_view fields) {
    return fmt::format("POST /tavik/upload{} HTTP/1.1\r\nHost: t\r\nAuthorization: let-me-in\r\n{}\r\n", query, fields);
}

std::string chunked(std::string_view body, size_t step) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += step) {
        std::string_view piece = body.substr(at, step);
        out += fmt::format("{:x}\r\n", piece.size());
        out += piece;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A temporary web UI tree.
class UiTree {
public:
    UiTree() {
        write("index.html", "<html>root</html>");
        write("app.js", "console.log(1)");
        write("style.css", "body{}");
        write("data.bin", "0123456789");
        write("noext", "x");
        write("sub/index.html", "<html>sub</html>");
        write("sub/page.html", "page");
        fs::create_directories(root_ + "/empty");
        // Larger than one streaming chunk, every byte telling its position.
        big_.resize(200000);
        for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        write("big.txt", big_);
        // Outside the root: traversal targets.
        std::ofstream(root_ + "/../tavik-http-secret-" + fs::path(root_).filename().string()) << "secret";
    }
    ~UiTree() {
        std::error_code ec;
        fs::remove(root_ + "/../tavik-http-secret-" + fs::path(root_).filename().string(), ec);
    }
    void write(const std::string& rel, const std::string& content) { dir_.write(rel, content); }
    const std::string& root() const { return root_; }
    const std::string& big() const { return big_; }
    std::string secret_name() const { return "tavik-http-secret-" + fs::path(root_).filename().string(); }

private:
    test_support::TempDir dir_{"tavik-http"};
    std::string root_ = dir_.path();
    std::string big_;
};

// The router shape of the program: public routes, protected routes behind a
// layer, the UI for the rest.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Router pub;
        pub.route(Method::Post, "/auth/login", [](Request& r) { return Response::text(200, "login:" + r.body); });
        pub.route(Method::Get, "/peer", [](Request& r) { return Response::text(200, r.peer.ip); });
        pub.route(Method::Get, "/thread", [](Request&) { return Response::text(200, thread_name()); });
        pub.route(Method::Get, "/inline-thread", [](Request&) { return Response::text(200, thread_name()); },
                  RouteOptions{.blocking = false});
        // Tried on the worker; the second would have to block there.
        pub.route(Method::Get, "/try-thread", [](Request&) { return Response::text(200, thread_name()); },
                  RouteOptions{.blocking = true, .try_inline = true});
        pub.route(Method::Get, "/try-defer",
                  [](Request& r) { return r.on_worker ? Response::deferred() : Response::text(200, thread_name()); },
                  RouteOptions{.blocking = true, .try_inline = true});
        pub.route(Method::Get, "/throw", [](Request&) -> Response { throw std::runtime_error("handler failed"); });
        // Short of memory in the route's work, wherever it runs.
        pub.route(Method::Get, "/starve", [](Request&) -> Response { throw std::bad_alloc(); });
        pub.route(Method::Get, "/starve-inline", [](Request&) -> Response { throw std::bad_alloc(); },
                  RouteOptions{.blocking = false});
        // Answered later from another thread, as a model read is.
        pub.route_async(Method::Get, "/later", [this](Request& r, http::Reply reply) {
            runtime->blocking().submit([reply, path = r.path] { reply(Response::text(200, "later:" + path)); });
        });
        // Handled until the test lets it go: its connection is busy meanwhile.
        pub.route(Method::Get, "/hold", [this](Request&) {
            std::unique_lock lock(hold_mutex);
            ++holding;
            hold_changed.notify_all();
            hold_changed.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
            return Response::text(200, "held");
        });
        pub.route(Method::Get, "/big", [](Request&) { return Response::text(200, std::string(kBigAnswer, 'b')); });
        pub.route(Method::Get, "/shared", [this](Request&) { return Response::json_shared(200, shared_text); });
        // A text of its own for every reader, as a model that changes between
        // reads gives.
        pub.route(Method::Get, "/live", [this](Request&) {
            return Response::json_shared(200, std::make_shared<const std::string>(kLiveAnswer, 'a' + ++live_reads % 26));
        });
        pub.route(Method::Get, "/query", [](Request& r) {
            auto force = query_as<bool>(r, [](const QueryFields& q) -> Result<bool> {
                auto f = q.boolean("force");
                if (!f) return err(f.error());
                return f->value_or(false);
            });
            if (!force) return std::move(force.error());
            return Response::text(200, *force ? "forced" : "plain");
        });

        Router prot;
        auto echo_capture = [](Request& r) {
            auto path = r.capture_text("path");
            if (!path) return std::move(path.error());
            const Caller* caller = r.extension<Caller>();
            return Response::json(200, nlohmann::json{{"path", *path},
                                                      {"user", caller ? caller->name : ""},
                                                      {"method", std::string(method_name(r.method))}});
        };
        auto root = [](Request& r) {
            return Response::json(200, nlohmann::json{{"root", true}, {"user", r.extension<Caller>()->name}});
        };
        prot.route(Method::Get, "/api/*path", echo_capture);
        prot.route(Method::Patch, "/api/*path", echo_capture);
        prot.route(Method::Get, "/api/", root);
        prot.route(Method::Get, "/api", root);
        prot.route(Method::Get, "/tavik/users", [](Request&) { return Response::json(200, nlohmann::json::array()); });
        prot.route(Method::Put, "/tavik/users", [](Request&) { return Response::empty(204); });
        // Reads its body piece by piece: "<bytes> <largest piece> <digest>", or
        // "stopped <bytes>" once ?stop=N bytes arrived, or 400 with the failure.
        prot.route(Method::Post, "/tavik/upload", [this](Request& r) {
            const uint64_t stop = QueryFields(r.query).unsigned_integer("stop").value().value_or(UINT64_MAX);
            uint64_t total = 0;
            size_t largest = 0;
            uint64_t digest = kFnvBasis;
            while (total < stop) {
                auto piece = r.body_source->next();
                if (!piece) {
                    stream_failure(piece.error());
                    return Response::text(400, piece.error());
                }
                if (piece->empty()) {
                    if (!r.body_source->next().value().empty()) return Response::empty(500);  // the end stays
                    return Response::text(200, fmt::format("{} {} {:x}", total, largest, digest));
                }
                total += piece->size();
                largest = std::max(largest, piece->size());
                digest = fnv(digest, *piece);
            }
            return Response::text(200, fmt::format("stopped {}", total));
        }, RouteOptions{.stream_body = true});
        // Reads its body piece by piece and rests after the first piece, as a
        // handler that writes each piece to slow storage does: "<bytes>", or
        // 400 with the failure. Tells the test when it reads on.
        prot.route(Method::Post, "/tavik/upload-resting", [this](Request& r) {
            uint64_t total = 0;
            for (bool first = true;; first = false) {
                auto piece = r.body_source->next();
                if (!piece) return Response::text(400, piece.error());
                if (piece->empty()) return Response::text(200, std::to_string(total));
                total += piece->size();
                if (first) {
                    std::this_thread::sleep_for(handler_rest);
                    rested = true;
                }
            }
        }, RouteOptions{.stream_body = true});
        prot.route_layer([this](Request& r, const Next& next) {
            ++layer_calls;
            auto auth = r.headers.get("authorization");
            if (!auth) return Response::empty(401);
            if (*auth == "let-me-in") {
                r.insert_extension(Caller{"admin"});
                return next(r);
            }
            return Response::json(403, nlohmann::json{{"error", "forbidden"}});
        });

        // Bodies of any size, behind a layer that lets every request through
        // (as a login would): the memory of authenticated bodies.
        Router counted;
        counted.route(Method::Post, "/count", [this](Request& r) {
            ++handled;
            return Response::text(200, std::to_string(r.body.size()));
        });
        // Short of memory in the work of a request with a large body.
        counted.route(Method::Post, "/starve-body", [](Request&) -> Response { throw std::bad_alloc(); });
        counted.route_layer([](Request& r, const Next& next) { return next(r); });

        Router app;
        app.merge(std::move(pub));
        app.merge(std::move(prot));
        app.merge(std::move(counted));
        app.serve_ui(ui.root());

        runtime = std::make_unique<ProgramRuntime>(ProgramRuntime::Options{.workers = 2, .blocking = {}});
        auto started = Server::start(*runtime, "127.0.0.1:0", std::move(app), options());
        ASSERT_TRUE(started) << started.error();
        server = std::move(started.value());
        port = server->port();
    }
    virtual ServerOptions options() const { return {}; }
    void TearDown() override {
        release_holds();
        server.reset();
        runtime.reset();
    }

    void stream_failure(const std::string& text) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(text);
        failure_seen.notify_all();
    }
    // The failure the streaming handler saw for the nth time.
    std::string wait_stream_failure(size_t nth) {
        std::unique_lock lock(failures_mutex);
        failure_seen.wait_for(lock, std::chrono::seconds(10), [&] { return failures.size() > nth; });
        return failures.size() > nth ? failures[nth] : "(none)";
    }

    // Waits until n requests are held in /hold.
    bool wait_holding(int n) {
        std::unique_lock lock(hold_mutex);
        return hold_changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding >= n; });
    }
    void release_holds() {
        std::lock_guard lock(hold_mutex);
        released = true;
        hold_changed.notify_all();
    }

    // Larger than the kernel's socket buffers take (4 MiB at most by default).
    static constexpr size_t kBigAnswer = 8 * 1024 * 1024;
    static constexpr size_t kLiveAnswer = 5 * 1024 * 1024;
    std::atomic<int> live_reads{0};
    // One text that every answer of /shared sends.
    const std::shared_ptr<const std::string> shared_text = std::make_shared<const std::string>(kBigAnswer, 's');
    UiTree ui;
    std::mutex hold_mutex;
    std::condition_variable hold_changed;
    int holding = 0;
    bool released = false;
    std::mutex failures_mutex;
    std::condition_variable failure_seen;
    std::vector<std::string> failures;
    std::atomic<int> handled{0};
    std::atomic<int> layer_calls{0};
    std::chrono::milliseconds handler_rest{0};
    std::atomic<bool> rested{false};
    std::unique_ptr<ProgramRuntime> runtime;
    std::unique_ptr<Server> server;
    uint16_t port = 0;
};

TEST_F(ServerTest, RoutesCapturesAndLayer) {
    struct Case {
        std::string method;
        std::string target;
        std::string headers;
        int status;
        std::string body;  // substring expected in the body ("" = empty body)
    };
    const std::string auth = "Authorization: let-me-in\r\n";
    const std::vector<Case> cases = {
        {"POST", "/auth/login", "", 200, "login:"},
        {"GET", "/auth/login", "", 405, ""},
        {"GET", "/api/io/status", auth, 200, R"("path":"io/status")"},
        {"GET", "/api/io/status/", auth, 200, R"("path":"io/status/")"},
        {"GET", "/api/a%20b/c%7E0", auth, 200, R"("path":"a b/c~0")"},
        {"GET", "/api/io%2Fstatus", auth, 200, R"("path":"io/status")"},
        {"GET", "/api/a//b", auth, 200, R"("path":"a//b")"},
        {"PATCH", "/api/x", auth, 200, R"("method":"PATCH")"},
        {"GET", "/api", auth, 200, R"("root":true)"},
        {"GET", "/api/", auth, 200, R"("root":true)"},
        {"GET", "/api/%FF", auth, 400, "Invalid URL: Invalid UTF-8 in `path`"},
        {"GET", "/api/x", "", 401, ""},
        {"GET", "/api/x", "Authorization: wrong\r\n", 403, R"({"error":"forbidden"})"},
        {"GET", "/tavik/users", auth, 200, "[]"},
        {"GET", "/tavik/users", "", 401, ""},
        {"PUT", "/tavik/users", auth, 204, ""},
        // Paths sharing a prefix with a route belong to the UI.
        {"GET", "/apix", auth, 404, ""},
        {"GET", "/tavik/users/", auth, 404, ""},
        {"GET", "/peer", "", 200, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = fetch(port, c.method, c.target, c.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.body.empty()) {
            EXPECT_EQ(reply->body, "");
        } else {
            EXPECT_NE(reply->body.find(c.body), std::string::npos) << reply->body;
        }
    }
}

TEST_F(ServerTest, MethodNotAllowedComesBeforeTheLayer) {
    struct Case {
        std::string method;
        std::string target;
        std::string allow;
    };
    const std::vector<Case> cases = {
        {"DELETE", "/tavik/users", "GET,HEAD,PUT"},
        {"POST", "/api/x", "GET,HEAD,PATCH"},
        {"PUT", "/api", "GET,HEAD"},
        {"GET", "/auth/login", "POST"},
        {"PROPFIND", "/tavik/users", "GET,HEAD,PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = fetch(port, c.method, c.target);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 405);
        EXPECT_EQ(reply->header("allow").value_or(""), c.allow);
    }
    EXPECT_EQ(layer_calls.load(), 0);
}

TEST_F(ServerTest, HeadRunsTheGetHandlerAndDropsTheBody) {
    Client c(port);
    auto get = c.request("GET", "/api", "Authorization: let-me-in\r\n");
    auto head = c.request("HEAD", "/api", "Authorization: let-me-in\r\n");
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), std::to_string(get->body.size()));
    EXPECT_EQ(head->header("content-type"), "application/json");
    // The connection still carries a following request: no stray body bytes.
    auto after = c.request("GET", "/peer");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "127.0.0.1");
    // The layer ran for HEAD too.
    auto anonymous = c.request("HEAD", "/api/io");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
    Client c(port);
    std::string burst;
    for (int i = 0; i < 5; ++i) burst += "GET /peer HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_TRUE(c.send(burst));
    for (int i = 0; i < 5; ++i) {
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "127.0.0.1");
    }
    // HTTP/1.0 without keep-alive ends after its answer.
    ASSERT_TRUE(c.send("GET /peer HTTP/1.0\r\n\r\n"));
    auto last = c.read_reply();
    ASSERT_TRUE(last);
    EXPECT_TRUE(c.closed_without_reply());
}

TEST_F(ServerTest, HandlersRunOnTheBlockingPoolUnlessInline) {
    auto blocking = fetch(port, "GET", "/thread");
    auto inline_reply = fetch(port, "GET", "/inline-thread");
    ASSERT_TRUE(blocking && inline_reply);
    EXPECT_EQ(blocking->body, "tavik-blocking");
    EXPECT_EQ(inline_reply->body, "tavik-async");
    auto tried = fetch(port, "GET", "/try-thread");
    auto deferred = fetch(port, "GET", "/try-defer");
    ASSERT_TRUE(tried && deferred);
    EXPECT_EQ(tried->body, "tavik-async");
    EXPECT_EQ(deferred->body, "tavik-blocking");

    // An answer handed back from another thread, for GET and HEAD, on one
    // connection that goes on serving.
    Client c(port);
    auto later = c.request("GET", "/later");
    auto head = c.request("HEAD", "/later");
    auto after = c.request("GET", "/peer");
    ASSERT_TRUE(later && head && after);
    EXPECT_EQ(later->body, "later:/later");
    EXPECT_EQ(head->header("content-length"), "12");
    EXPECT_EQ(after->body, "127.0.0.1");
}

TEST_F(ServerTest, RefusedRequestsAreAnsweredWithoutReadingTheirBody) {
    // Each head announces a body just under the limit that never comes: the
    // answer must not wait for it.
    struct Case {
        std::string method;
        std::string target;
        std::string headers;
        int status;
    };
    const std::string announced = fmt::format("Content-Length: {}\r\n", kBodyLimit - 1);
    const std::vector<Case> cases = {
        {"PUT", "/tavik/users", "", 401},
        {"PATCH", "/api/x", "Authorization: wrong\r\n", 403},
        {"POST", "/api/x", "Authorization: let-me-in\r\n", 405},
        {"PUT", "/api", "", 405},
        {"POST", "/count", fmt::format("Content-Length: {}\r\n", kBodyLimit + 1), 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Client client(port, 5);
        const std::string length = c.status == 413 ? "" : announced;
        ASSERT_TRUE(client.send(fmt::format("{} {} HTTP/1.1\r\nHost: t\r\n{}{}\r\n", c.method, c.target, c.headers,
                                            length)));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // The body was never taken: the connection ends after the answer.
        EXPECT_TRUE(client.closed_without_reply());
    }
    EXPECT_EQ(handled.load(), 0);

    // A short body of a refused request is skipped and the connection goes on.
    Client client(port);
    auto refused = client.request("PATCH", "/api/x", "", "{\"a\":1}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto next = client.request("GET", "/peer");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "127.0.0.1");
}

// A request's transfer codings must end in chunked; with any other last coding
// its body would be read as the next request.
TEST_F(ServerTest, TransferCodingsMustEndInChunked) {
    const std::string smuggled = "5\r\nabcde\r\n0\r\n\r\nGET /peer HTTP/1.1\r\nHost: t\r\n\r\n";
    for (const char* framing : {"Transfer-Encoding: chunked, identity\r\n", "Transfer-Encoding: identity\r\n",
                                "Transfer-Encoding: gzip\r\n", "Transfer-Encoding: chunked , identity \r\n",
                                "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"}) {
        SCOPED_TRACE(framing);
        Client client(port, 5);
        ASSERT_TRUE(client.send(fmt::format("POST /count HTTP/1.1\r\nHost: t\r\n{}\r\n{}", framing, smuggled)));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_TRUE(client.closed_without_reply());
    }
    EXPECT_EQ(handled.load(), 0);
    for (const char* framing : {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: identity, Chunked\r\n"}) {
        SCOPED_TRACE(framing);
        Client client(port);
        auto reply = client.request("POST", "/count", framing, "5\r\nabcde\r\n0\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "5");
    }
}

// The same server with small bounds.
class BoundedServerTest : public ServerTest {
protected:
    ServerOptions options() const override {
        ServerOptions o;
        o.max_connections = 3;
        o.body_memory_limit = 1024 * 1024;
        o.head_timeout = std::chrono::milliseconds(300);
        o.request_timeout = std::chrono::milliseconds(300);
        o.min_body_rate = 1024;
        return o;
    }
};

TEST_F(BoundedServerTest, BodiesInFlightShareOneBound) {
    const size_t size = 700 * 1024;
    const std::string head = fmt::format(
        "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n", size);
    Client first(port);
    ASSERT_TRUE(first.send(head));
    auto go_on = first.read_reply();  // the server holds the first body's bytes now
    ASSERT_TRUE(go_on);
    ASSERT_EQ(go_on->status, 100);
    {
        Client second(port);
        ASSERT_TRUE(second.send(head));
        auto busy = second.read_reply();
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->status, 503);
        EXPECT_EQ(busy->header("retry-after"), std::to_string(kBusyRetryAfterSeconds));
        EXPECT_EQ(busy->body, R"({"error":"busy"})");
    }
    ASSERT_TRUE(first.send(std::string(size, 'b')));
    auto done = first.read_reply();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, std::to_string(size));
    // Answered: its bytes are free again (once its connection's work ended,
    // which may come a moment after the client read the answer).
    std::optional<Reply> again;
    for (int attempt = 0; attempt < 200; ++attempt) {
        again = fetch(port, "POST", "/count", "", std::string(size, 'c'));
        if (!again || again->status != 503) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, std::to_string(size));
}

// Bodies of the public routes (nobody has logged in for them) take little, and
// none of the memory that the writes of those who did need.
TEST_F(ServerTest, AnnouncedLoginBodiesLeaveTheBodyMemoryToAuthenticatedWrites) {
    std::vector<std::unique_ptr<Client>> announced;
    for (uint64_t length : {kBodyLimit - 1, kBodyLimit / 2}) {
        announced.push_back(std::make_unique<Client>(port, 10));
        // Told to go on once its body has room, or refused.
        ASSERT_TRUE(announced.back()->send(fmt::format(
            "POST /auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n", length)));
        ASSERT_TRUE(announced.back()->readable(10000));
    }
    // A login of its usual size goes on, a body held back on one connection
    // beside it...
    Client held_back(port, 10);
    ASSERT_TRUE(held_back.send("POST /auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: 300\r\n\r\n{"));
    auto login = fetch(port, "POST", "/auth/login", "", std::string(300, 'u'));
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    EXPECT_EQ(login->body, "login:" + std::string(300, 'u'));
    // ...and so do the writes of one who logged in, small and large.
    for (size_t size : {size_t{3}, size_t{2} * 1024 * 1024}) {
        SCOPED_TRACE(size);
        auto reply = fetch(port, "POST", "/count", "", std::string(size, 'p'));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, std::to_string(size));
    }
    // The announced ones were refused on their heads: each is longer than a
    // public route's body may be, which no retry would change.
    for (auto& c : announced) {
        auto reply = c->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->body, "length limit exceeded");
        EXPECT_FALSE(reply->header("retry-after"));
    }
}

// Four connections at most, two from one address; clients come from
// addresses of their own unless a case shares one.
class ConnectionBoundTest : public ServerTest {
protected:
    ServerOptions options() const override { return seats(4, 2); }
    static ServerOptions seats(std::size_t total, std::size_t per_address) {
        ServerOptions o;
        o.max_connections = total;
        o.max_connections_per_address = per_address;
        return o;
    }
    std::unique_ptr<Client> from(const char* address) {
        return std::make_unique<Client>(port, 10, ClientOptions{.from = address});
    }
    static constexpr std::string_view kHold = "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n";
};

TEST_F(ConnectionBoundTest, WaitingConnectionsMakeRoomAndAKeepAliveClientKeepsItsSeat) {
    // Full: one that never sent a byte, one between keep-alive requests, two
    // whose requests are being handled.
    auto fresh = from("127.0.0.2");
    auto kept = from("127.0.0.3");
    ASSERT_TRUE(kept->request("GET", "/peer"));
    auto busy = from("127.0.0.4");
    auto busy2 = from("127.0.0.4");
    ASSERT_TRUE(busy->send(kHold));
    ASSERT_TRUE(busy2->send(kHold));
    ASSERT_TRUE(wait_holding(2));
    // A newcomer gets in by closing the connection that waits and was never
    // served.
    auto first = from("127.0.0.5");
    auto reply = first->request("GET", "/peer");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(fresh->closed_without_reply());
    // The keep-alive client between requests is a client at work: the next
    // newcomer, which would only take its seat, is turned away.
    auto second = from("127.0.0.6");
    reply = second->request("GET", "/peer");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    // Told what to do: ask again in a while.
    EXPECT_EQ(reply->body, R"({"error":"busy"})");
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->header("retry-after"), std::to_string(kBusyRetryAfterSeconds));
    reply = kept->request("GET", "/peer");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // With none waiting the next one is turned away.
    ASSERT_TRUE(first->send(kHold));
    ASSERT_TRUE(kept->send(kHold));
    ASSERT_TRUE(wait_holding(4));
    auto extra = from("127.0.0.7");
    ASSERT_TRUE(extra->send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto busy_reply = extra->read_reply();
    ASSERT_TRUE(busy_reply);
    EXPECT_EQ(busy_reply->status, 503);
    EXPECT_TRUE(extra->closed_without_reply());
    // The busy ones were never cut.
    release_holds();
    for (Client* c : {busy.get(), busy2.get(), first.get(), kept.get()}) {
        auto held = c->read_reply();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->body, "held");
    }
    // Idle again: room for a newcomer.
    reply = fetch(port, "GET", "/peer");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(ConnectionBoundTest, OneAddressHoldsItsShareOnly) {
    auto other = from("127.0.0.3");  // idle longest of all, but of another address
    auto a1 = from("127.0.0.2");
    auto a2 = from("127.0.0.2");
    ASSERT_TRUE(a2->request("GET", "/peer"));
    // A third from the address closes its own idle longest.
    auto a3 = from("127.0.0.2");
    auto reply = a3->request("GET", "/peer");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(a1->closed_without_reply());
    reply = other->request("GET", "/peer");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "127.0.0.3");
    // Its share busy, the address is turned away while others get in.
    ASSERT_TRUE(a2->send(kHold));
    ASSERT_TRUE(a3->send(kHold));
    ASSERT_TRUE(wait_holding(2));
    auto a4 = from("127.0.0.2");
    ASSERT_TRUE(a4->send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n"));
    reply = a4->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    reply = from("127.0.0.4")->request("GET", "/peer");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(ConnectionBoundTest, ARefusalFloodIsLoggedInAFewLines) {
    // Every seat works on a request: newcomers are refused.
    std::vector<std::unique_ptr<Client>> busy;
    for (const char* address : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
        busy.push_back(from(address));
        ASSERT_TRUE(busy.back()->send(kHold));
    }
    ASSERT_TRUE(wait_holding(4));
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        // Answered 503, or past a handful of refusals at a time just closed.
        auto reply = from("127.0.0.4")->request("GET", "/peer");
        EXPECT_TRUE(!reply || reply->status == 503) << i;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string err = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = err.find("[http] Server rejected connection: max connections reached remote=127.0.0.4:");
         at != std::string::npos; at = err.find("[http] Server rejected connection", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u) << err;
    // One line per ten seconds at most, beside the first.
    EXPECT_LE(lines, 2 + static_cast<size_t>(elapsed / std::chrono::seconds(10))) << err;
    EXPECT_NE(err.find(" max_conn=4\n"), std::string::npos) << err;
    release_holds();
}

// Twelve seats, three from one address: the program's 256 and 64 scaled down.
class HeadCrowdTest : public ConnectionBoundTest {
protected:
    ServerOptions options() const override { return seats(12, 3); }
    // A crowd from 127.0.0.2-6, every connection with half a head sent:
    // never idle, so never closed as idle.
    void crowd(std::vector<std::unique_ptr<Client>>& into) {
        for (int round = 0; round < 3; ++round) {
            for (int a = 2; a <= 6; ++a) {
                const std::string address = fmt::format("127.0.0.{}", a);
                auto c = std::make_unique<Client>(port, 10, ClientOptions{.from = address.c_str()});
                ASSERT_TRUE(c->send("GET /peer HTTP/1.1\r\nHost: t\r\n"));
                into.push_back(std::move(c));
            }
        }
    }
};

TEST_F(HeadCrowdTest, HalfSentHeadsFromAFewAddressesLockNobodyOut) {
    auto kept = from("127.0.0.7");  // keep-alive, connected before the crowd
    auto reply = kept->request("GET", "/peer");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    std::vector<std::unique_ptr<Client>> heads;
    crowd(heads);
    // The crowd renews itself: each of its connections that was closed comes
    // back at once with the next half head.
    crowd(heads);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        reply = from("127.0.0.8")->request("GET", "/peer");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "127.0.0.8");
        reply = kept->request("GET", "/peer");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "127.0.0.7");
    }
}

// Crowds that wait elsewhere than in a head: each connection has sent its
// request and then either trickles its body (no connection idle, none late
// yet) or takes nothing of a large file's answer.
class WaitingCrowdTest : public HeadCrowdTest {
protected:
    void SetUp() override {
        HeadCrowdTest::SetUp();
        // Far more than the kernel's socket buffers take (4 MiB at most).
        ui.write("huge.js", std::string(16 * 1024 * 1024, 'h'));
    }
    // Each connection sends `start`, waits until the server answers it (told
    // to go on with its body, or its answer begun: the server has reached the
    // wait), then sends `then`.
    void crowd(std::vector<std::unique_ptr<Client>>& into, std::string_view start, std::string_view then) {
        for (int round = 0; round < 3; ++round) {
            for (int a = 2; a <= 6; ++a) {
                const std::string address = fmt::format("127.0.0.{}", a);
                auto c = std::make_unique<Client>(port, 10, ClientOptions{.from = address.c_str(), .receive_buffer = 4096});
                ASSERT_TRUE(c->send(start));
                ASSERT_TRUE(c->readable(10000));
                if (!then.empty()) {
                    ASSERT_TRUE(c->send(then));
                }
                into.push_back(std::move(c));
            }
        }
    }
};

TEST_F(WaitingCrowdTest, BodyTricklesAndSlowReadersLockNobodyOut) {
    struct Case {
        std::string name;
        std::string start;
        std::string then;
    };
    const std::vector<Case> cases = {
        {"body trickle", "POST /auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: 200\r\nExpect: 100-continue\r\n\r\n",
         "x"},
        {"slow readers", "GET /huge.js HTTP/1.1\r\nHost: t\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Client>> crowd_connections;
        crowd(crowd_connections, c.start, c.then);
        crowd(crowd_connections, c.start, c.then);
        // Fresh clients, each from an address of its own.
        for (int attempt = 0; attempt < 3; ++attempt) {
            SCOPED_TRACE(attempt);
            const std::string address = fmt::format("127.0.0.{}", 8 + attempt);
            auto reply = from(address.c_str())->request("GET", "/index.html");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->body, "<html>root</html>");
        }
    }
}

// Answers of 8 MiB against a bound of 12 MiB; a client that takes nothing is
// cut after the stall time, here far longer than any test step.
class AnswerBoundTest : public ServerTest {
protected:
    ServerOptions options() const override {
        ServerOptions o;
        o.answer_memory_limit = 12 * 1024 * 1024;
        o.send_stall_timeout = stall_timeout();
        return o;
    }
    virtual std::chrono::milliseconds stall_timeout() const { return std::chrono::minutes(1); }

    int big() {
        auto reply = fetch(port, "GET", "/big");
        return reply ? reply->status : 0;
    }
    // A client that never reads keeps its answer held.
    std::unique_ptr<Client> stalled_client(std::string_view path = "/big") {
        auto stalled = std::make_unique<Client>(port, 10, ClientOptions{.receive_buffer = 4096});
        EXPECT_TRUE(stalled->send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path)));
        EXPECT_TRUE(stalled->readable(10000));  // its answer has begun
        return stalled;
    }
    // Asks for the large answer until it fits again.
    int big_once_free() {
        const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = big();
        while (status != 200 && std::chrono::steady_clock::now() < by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            status = big();
        }
        return status;
    }
};

// The same with a short stall time.
class StallCutTest : public AnswerBoundTest {
protected:
    std::chrono::milliseconds stall_timeout() const override { return std::chrono::milliseconds(500); }
};

TEST_F(AnswerBoundTest, AnswersNotTakenShareOneBound) {
    auto stalled = stalled_client();
    // While it holds, a second large answer does not fit and is refused at
    // once; small ones still go out.
    EXPECT_EQ(big(), 503);
    auto small = fetch(port, "GET", "/peer");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
    // The client goes: its share is free again.
    stalled.reset();
    EXPECT_EQ(big_once_free(), 200);
}

// Answers that send one shared text hold it once, however many clients take
// it; a text of its own that does not fit beside it is refused with a busy
// answer that tells when to ask again.
TEST_F(AnswerBoundTest, OneSharedTextIsHeldOnceForAllItsReaders) {
    auto first = stalled_client("/shared");
    auto second = stalled_client("/shared");
    for (int i = 0; i < 3; ++i) {
        auto reply = fetch(port, "GET", "/shared");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body.size(), kBigAnswer);
        EXPECT_EQ(reply->header("content-type"), "application/json");
    }
    auto busy = fetch(port, "GET", "/big");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->header("retry-after"), std::to_string(kBusyRetryAfterSeconds));
    EXPECT_EQ(busy->header("content-type"), "application/json");
    EXPECT_EQ(busy->body, R"({"error":"busy"})");
    // The stalled readers get their whole answers.
    for (Client* c : {first.get(), second.get()}) {
        auto reply = c->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, *shared_text);
    }
    // Taken by all: the text's bytes are free again.
    first.reset();
    second.reset();
    EXPECT_EQ(big_once_free(), 200);
}

// Slow readers of texts of their own from other addresses: their room goes
// to the readers that come meanwhile.
class LiveAnswerTest : public AnswerBoundTest {
protected:
    ServerOptions options() const override {
        ServerOptions o = AnswerBoundTest::options();
        o.answer_patience = std::chrono::milliseconds(0);
        return o;
    }
    std::unique_ptr<Client> slow_reader(const char* from) {
        auto slow = std::make_unique<Client>(port, 10, ClientOptions{.from = from, .receive_buffer = 4096});
        EXPECT_TRUE(slow->send("GET /live HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_TRUE(slow->readable(10000));  // its answer has begun
        return slow;
    }
};

TEST_F(LiveAnswerTest, SlowReadersOfAChangingTextDenyItToNobody) {
    // Two texts of 5 MiB held in a room of 12 MiB: a third does not fit.
    auto first = slow_reader("127.0.0.2");
    auto second = slow_reader("127.0.0.3");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Client reader(port, 10, ClientOptions{.from = "127.0.0.4"});
        auto reply = reader.request("GET", "/live");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body.size(), kLiveAnswer);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[http] Server cut 1 slow answers to make room for remote=127.0.0.4:"), std::string::npos)
        << err;
    // One slow reader (the one waiting longest) made room and was cut; the
    // other one was left alone and takes its whole answer.
    int cut = 0;
    for (Client* slow : {first.get(), second.get()}) {
        auto reply = slow->read_reply();
        if (!reply) {
            ++cut;
            continue;
        }
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body.size(), kLiveAnswer);
    }
    EXPECT_EQ(cut, 1);
    // An address never takes room from itself: one whose slow readers fill
    // the room is refused, as the one that holds nothing is not.
    auto third = slow_reader("127.0.0.5");
    auto fourth = slow_reader("127.0.0.5");
    Client same(port, 10, ClientOptions{.from = "127.0.0.5"});
    auto refused = same.request("GET", "/live");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    Client other(port, 10, ClientOptions{.from = "127.0.0.6"});
    auto served = other.request("GET", "/live");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
}

TEST_F(StallCutTest, StalledClientsAreCut) {
    // It takes nothing for the stall time and is cut: the bound is free again
    // long before the idle time of two minutes.
    auto stalled = stalled_client();
    EXPECT_EQ(big_once_free(), 200);
    EXPECT_FALSE(stalled->read_reply());  // its answer ends short
}

TEST_F(BoundedServerTest, RequestsMustArriveWholeInTime) {
    struct Case {
        std::string name;
        std::string start;
        int answer;  // 0: cut without one
        std::string body;
    };
    // 300 ms for the head; for the body 300 ms plus 1 s per KiB that arrived.
    // A body cut for time is answered so; a streaming handler answers the
    // body it gave up on.
    const std::vector<Case> cases = {
        {"head", "GET /peer HTTP/1.1\r\nHost: t\r\n", 0, ""},
        {"body", "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n", 408,
         R"({"error":"request body not received in time"})"},
        {"chunked body", "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n", 408,
         R"({"error":"request body not received in time"})"},
        {"streamed body",
         "POST /tavik/upload HTTP/1.1\r\nHost: t\r\nAuthorization: let-me-in\r\nContent-Length: 1000\r\n\r\n", 400,
         "body not received in time"},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port, 5);
        ASSERT_TRUE(client.send(c.start));
        // One byte every 50 ms: the request is given up long before 100 bytes.
        int sent = 0;
        while (sent < 100 && !client.readable(0) && client.send("x")) {
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_LT(sent, 100);
        if (c.answer == 0) {
            EXPECT_TRUE(client.closed_without_reply());
        } else {
            auto reply = client.read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.answer);
            EXPECT_EQ(reply->body, c.body);
            EXPECT_TRUE(client.closed_without_reply());
        }
    }
    // The cuts are logged through a limiter: the first, then the count of
    // those left out.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[http] Request body not received in time remote=127.0.0.1:"), std::string::npos) << err;
    EXPECT_EQ(err.find("not received in time remote=", err.find("not received in time remote=") + 1),
              std::string::npos)
        << err;
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(wait_stream_failure(0), "body not received in time");
    // An idle connection is not a slow request: it waits for io_timeout.
    Client idle(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto reply = idle.request("GET", "/peer");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// The program's bounds on a slow body, ten times faster: 3 s after the head
// plus 1 s per 40 KiB, and 2 s at most without a byte.
class SlowBodyTest : public ServerTest {
protected:
    static constexpr int kFaster = 10;
    ServerOptions options() const override {
        ServerOptions o;
        o.request_timeout = kRequestTimeout / kFaster;
        o.min_body_rate = kMinBodyRate * kFaster;
        o.body_stall_timeout = kBodyStallTimeout / kFaster;
        return o;
    }
    // Uploads `size` bytes at `rate` bytes a second of the program's time
    // (paced by the clock, so a late step is made up by the next ones), or
    // `size` bytes at once and then nothing when rate is 0. Stops when the
    // answer comes first.
    std::optional<Reply> upload(size_t size, size_t rate) {
        const std::string body = pattern_body(size);
        Client c(port, 30);
        EXPECT_TRUE(c.send(fmt::format("POST /tavik/upload HTTP/1.1\r\nHost: t\r\nAuthorization: let-me-in\r\n"
                                       "Content-Length: {}\r\n\r\n", size)));
        if (rate == 0) {
            EXPECT_TRUE(c.send(body.substr(0, size / 2)));
        } else {
            constexpr size_t kStep = 4096;
            const auto step_time = std::chrono::microseconds(1'000'000 * kStep / (rate * kFaster));
            const auto start = std::chrono::steady_clock::now();
            for (size_t sent = 0, n = 0; sent < size && !c.readable(0); sent += kStep, ++n) {
                std::this_thread::sleep_until(start + n * step_time);
                if (!c.send(body.substr(sent, kStep))) break;
            }
        }
        return c.read_reply();
    }
};

TEST_F(SlowBodyTest, ACellularUploadPassesAndOneTooSlowIsAnswered) {
    struct Case {
        std::string name;
        size_t size;
        size_t rate;  // bytes a second of the program's time; 0: half, then nothing
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"600 KiB at 8 KiB/s", 600 * 1024, 8 * 1024, 200, ""},
        {"600 KiB at 1 KiB/s", 600 * 1024, 1024, 400, "body not received in time"},
        {"stalled half way", 600 * 1024, 0, 400, "body not received in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = upload(c.size, c.rate);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
        if (c.status == 200) {
            EXPECT_TRUE(reply->body.starts_with(fmt::format("{} ", c.size))) << reply->body;
        } else {
            EXPECT_EQ(reply->body, c.body);
        }
    }
}

// A body's time limit blames only the client: the time the server spends
// elsewhere (here a handler resting between pieces, far past the request's
// time limit) is not the client's, and a client that sends the rest in time
// once the server waits for it again is answered.
class RestingHandlerTest : public ServerTest {
protected:
    ServerOptions options() const override {
        ServerOptions o;
        o.request_timeout = std::chrono::milliseconds(300);
        o.body_stall_timeout = std::chrono::milliseconds(300);
        return o;
    }
};

TEST_F(RestingHandlerTest, TheServersOwnTimeIsNotTheClients) {
    handler_rest = std::chrono::milliseconds(1000);
    const std::string body = pattern_body(2000);
    Client c(port, 30);
    ASSERT_TRUE(c.send("POST /tavik/upload-resting HTTP/1.1\r\nHost: t\r\nAuthorization: let-me-in\r\n"
                       "Content-Length: 2000\r\n\r\n" + body.substr(0, 1000)));
    ASSERT_TRUE(test_support::eventually([&] { return rested.load(); }, std::chrono::seconds(10)));
    // The client's pace: the rest a moment after the server reads again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(c.send(body.substr(1000)));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->body, "2000");
}

// What the program's liveness check reads: connections accepted, and whether
// any wait in the listen queue, which they do only while accepting is held up.
TEST_F(ServerTest, ProgressCountsAcceptsAndSeesConnectionsWaiting) {
    const Server::Progress rest = server->progress();
    EXPECT_FALSE(rest.connections_waiting);
    EXPECT_EQ(Client(port).request("GET", "/peer")->status, 200);
    EXPECT_TRUE(test_support::eventually([&] { return server->progress().accepted == rest.accepted + 1; }));
    // Both workers held: a connection waits unaccepted.
    std::mutex block_mutex;
    std::condition_variable block_changed;
    int blocked = 0;
    bool let_go = false;
    for (int i = 0; i < 2; ++i) {
        boost::asio::post(runtime->io(), [&] {
            std::unique_lock lock(block_mutex);
            ++blocked;
            block_changed.notify_all();
            block_changed.wait(lock, [&] { return let_go; });
        });
    }
    {
        std::unique_lock lock(block_mutex);
        EXPECT_TRUE(block_changed.wait_for(lock, std::chrono::seconds(10), [&] { return blocked == 2; }));
    }
    Client waiting(port);
    EXPECT_TRUE(test_support::eventually([&] { return server->progress().connections_waiting; }));
    EXPECT_EQ(server->progress().accepted, rest.accepted + 1);
    {
        std::lock_guard lock(block_mutex);
        let_go = true;
        block_changed.notify_all();
    }
    EXPECT_TRUE(test_support::eventually([&] {
        const Server::Progress now = server->progress();
        return now.accepted == rest.accepted + 2 && !now.connections_waiting;
    }));
}

// The same server with a short idle time.
class ShortIdleServerTest : public ServerTest {
protected:
    ServerOptions options() const override {
        ServerOptions o;
        o.io_timeout = std::chrono::milliseconds(400);
        return o;
    }
};

TEST_F(ShortIdleServerTest, IdleConnectionsAreCutIoTimeoutAfterTheirLastAnswer) {
    using namespace std::chrono_literals;
    Client client(port, 5);
    // Requests 250 ms apart: each answer moves the idle deadline later, past
    // the time the one before had set, and the connection lives on.
    for (int i = 0; i < 4; ++i) {
        if (i > 0) std::this_thread::sleep_for(250ms);
        auto reply = client.request("GET", "/peer");
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status, 200);
    }
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closed_without_reply());
    const auto idle = std::chrono::steady_clock::now() - answered;
    EXPECT_GE(idle, 350ms);
    EXPECT_LT(idle, 2s);
}

TEST_F(ServerTest, BodyLimit) {
    const uint64_t limit = kBodyLimit;
    {
        // Declared one byte over: refused before the handler, body never sent.
        Client c(port);
        ASSERT_TRUE(c.send(fmt::format("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", limit + 1)));
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->body, "length limit exceeded");
        EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
    }
    {
        // Also on a path no route takes.
        auto reply = fetch(port, "PUT", "/anything", fmt::format("Content-Length: {}\r\n", limit + 1));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
    }
    {
        // A client that sends the body anyway still gets the answer.
        Client c(port);
        std::string head = fmt::format("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", limit + 1);
        c.send(head + std::string(256 * 1024, 'x'));
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
    }
    {
        // A chunked body growing past the limit stops too.
        Client c(port);
        ASSERT_TRUE(c.send("POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
        std::string piece(1024 * 1024, 'y');
        std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        for (int i = 0; i < 17; ++i) {
            if (!c.send(chunk)) break;
        }
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
    }
    EXPECT_EQ(handled.load(), 0);
    {
        // A chunked body of exactly the limit is taken too.
        Client c(port);
        auto reply = c.request("POST", "/count", "Transfer-Encoding: chunked\r\n",
                               chunked(std::string(limit, 'w'), 1024 * 1024 - 3));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, std::to_string(limit));
    }
    {
        // Exactly the limit is taken, and the connection stays usable.
        Client c(port);
        auto reply = c.request("POST", "/count", "", std::string(limit, 'z'));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, std::to_string(limit));
        auto next = c.request("GET", "/peer");
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
    }
    EXPECT_EQ(handled.load(), 2);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
    // A body held by the server, and one streamed (told to go on once the
    // handler reads).
    const std::pair<std::string, std::string> cases[] = {
        {"POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", "3"},
        {upload_head("", "Content-Length: 3\r\nExpect: 100-continue\r\n"),
         fmt::format("3 3 {:x}", fnv(kFnvBasis, "abc"))},
    };
    Client c(port);
    for (const auto& [head, expected] : cases) {
        ASSERT_TRUE(c.send(head));
        auto interim = c.read_reply();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        ASSERT_TRUE(c.send("abc"));
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, expected);
    }
}

TEST_F(ServerTest, StreamedBodyArrivesWholeInBoundedPieces) {
    const std::string auth = "Authorization: let-me-in\r\n";
    const std::string body = pattern_body(1000003);
    const std::string digest = fmt::format("{:x}", fnv(kFnvBasis, body));
    auto check = [&](const std::optional<Reply>& reply) {
        ASSERT_TRUE(reply);
        unsigned long long total = 0, largest = 0;
        char got[17] = {};
        ASSERT_EQ(std::sscanf(reply->body.c_str(), "%llu %llu %16s", &total, &largest, got), 3) << reply->body;
        EXPECT_EQ(total, body.size());
        EXPECT_LE(largest, BodySource::kPiece);
        EXPECT_EQ(got, digest);
    };
    Client c(port);
    check(c.request("POST", "/tavik/upload", auth, body));
    // Chunked, with chunks that do not line up with the pieces, on the same
    // connection.
    check(c.request("POST", "/tavik/upload", auth + "Transfer-Encoding: chunked\r\n", chunked(body, 40009)));
    // Empty bodies of both kinds end at once.
    auto empty = c.request("POST", "/tavik/upload", auth, "");
    auto empty_chunked = c.request("POST", "/tavik/upload", auth + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n");
    ASSERT_TRUE(empty && empty_chunked);
    EXPECT_EQ(empty->body, fmt::format("0 0 {:x}", kFnvBasis));
    EXPECT_EQ(empty_chunked->body, empty->body);
    // The layers decide on the head, before any byte of the body is read.
    Client anonymous(port, 5);
    ASSERT_TRUE(anonymous.send("POST /tavik/upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n"));
    auto refused = anonymous.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

TEST_F(ServerTest, StreamedBodyAnsweredBeforeItsEnd) {
    const std::string auth = "Authorization: let-me-in\r\n";
    const std::string body = pattern_body(200000);
    {
        // What is left is short: skipped, and the connection goes on.
        Client c(port);
        auto stopped = c.request("POST", "/tavik/upload?stop=150000", auth, body);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->body.substr(0, 8), "stopped ");
        auto next = c.request("GET", "/peer");
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
    }
    {
        // A long rest is never read: answered, then the connection ends.
        Client c(port, 5);
        ASSERT_TRUE(c.send(upload_head("?stop=1", fmt::format("Content-Length: {}\r\n", kBodyLimit))));
        ASSERT_TRUE(c.send(body));
        auto stopped = c.read_reply();
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->body.substr(0, 8), "stopped ");
        EXPECT_TRUE(c.closed_without_reply());
    }
    {
        // Answered without reading: a client waiting for "100 Continue" never
        // gets it and sends nothing.
        Client c(port, 5);
        ASSERT_TRUE(c.send(upload_head("?stop=0", "Content-Length: 10\r\nExpect: 100-continue\r\n")));
        auto stopped = c.read_reply();
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->status, 200);
        EXPECT_EQ(stopped->body, "stopped 0");
        EXPECT_TRUE(c.closed_without_reply());
    }
}

TEST_F(ServerTest, StreamedBodyFailures) {
    const std::string auth = "Authorization: let-me-in\r\n";
    size_t seen = 0;
    {
        // Over the limit inside a chunk: the handler learns it at the limit,
        // its answer goes out, and the rest is never taken.
        Client c(port);
        ASSERT_TRUE(c.send(upload_head("", "Transfer-Encoding: chunked\r\n")));
        const std::string piece(3 * 1024 * 1024 + 7, 'q');
        const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        for (int i = 0; i < 6; ++i) {
            if (!c.send(chunk)) break;
        }
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->body, "length limit exceeded");
        EXPECT_EQ(wait_stream_failure(seen++), "length limit exceeded");
    }
    {
        // Declared over the limit: refused before the handler runs.
        auto reply = fetch(port, "POST", "/tavik/upload", auth + fmt::format("Content-Length: {}\r\n", kBodyLimit + 1));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
    }
    {
        // Broken chunk framing.
        Client c(port);
        ASSERT_TRUE(c.send(upload_head("", "Transfer-Encoding: chunked\r\n") + "5\r\nabcde\r\nzz\r\n"));
        auto reply = c.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "malformed body");
        EXPECT_EQ(wait_stream_failure(seen++), "malformed body");
    }
    for (const std::string framing : {"Content-Length: 100000\r\n", "Transfer-Encoding: chunked\r\n"}) {
        // The client goes away in the middle: no answer, the server goes on.
        SCOPED_TRACE(framing);
        {
            Client c(port);
            const std::string part = framing[0] == 'C' ? std::string(30000, 'p') : "7530\r\n" + std::string(20000, 'p');
            ASSERT_TRUE(c.send(upload_head("", framing) + part));
        }
        EXPECT_EQ(wait_stream_failure(seen++), "connection lost");
    }
    auto still = fetch(port, "GET", "/peer");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
}

TEST_F(ServerTest, ThrowingHandlerEndsOnlyItsConnection) {
    Client other(port);
    ASSERT_TRUE(other.request("GET", "/peer"));

    ::testing::internal::CaptureStderr();
    Client c(port);
    ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_TRUE(c.closed_without_reply());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Panic occurred: "), std::string::npos) << err;
    EXPECT_NE(err.find("handler failed"), std::string::npos) << err;
    EXPECT_NE(err.find("Panic occurred in file '"), std::string::npos) << err;

    auto still = other.request("GET", "/peer");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
    auto fresh = fetch(port, "GET", "/peer");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
}

// A failed allocation in a request's work costs that request: it is answered
// 503 with the reason and its connection closes; the server serves on.
TEST_F(ServerTest, FailedAllocationCostsOnlyItsRequest) {
    Client other(port);
    ASSERT_TRUE(other.request("GET", "/peer"));
    struct Case {
        const char* method;
        const char* target;
        std::string body;
    };
    const Case cases[] = {{"GET", "/starve", ""},
                          {"GET", "/starve-inline", ""},
                          {"POST", "/starve-body", std::string(200 * 1024, 'x')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Client client(port);
        auto reply = client.request(c.method, c.target, "", c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(reply->body, R"({"error":"out of memory"})");
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_TRUE(client.closed_without_reply());
    }
    auto still = other.request("GET", "/peer");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
}

// Accepting survives a connection whose own state cannot be allocated: that
// connection is closed unserved, the next one is served.
TEST_F(ServerTest, FailedAllocationWhileAcceptingClosesOnlyThatConnection) {
    static constexpr size_t kConnectionState = 1024;
    ASSERT_TRUE(fetch(port, "GET", "/peer"));  // the server waits for connections
    ::testing::internal::CaptureStderr();
    // As many times as one address has seats: a seat kept by each failure
    // would leave none for the request after them.
    for (size_t i = 0; i < kMaxConnectionsPerAddress; ++i) {
        // The server's threads make no large allocation while they wait:
        // the first one is the new connection's state.
        test_support::FailedAllocations starved("tavik-async", 1, kConnectionState);
        Client refused(port);
        EXPECT_TRUE(refused.closed_without_reply());
        EXPECT_EQ(test_support::failed_allocations(), 1u);
    }
    (void)::testing::internal::GetCapturedStderr();
    auto served = fetch(port, "GET", "/peer");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
}

TEST_F(ServerTest, QueryRecordRefusals) {
    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"", 200, "plain"},
        {"?force=true", 200, "forced"},
        {"?force=false&other=1", 200, "plain"},
        {"?f%6Frce=tru%65", 200, "forced"},
        {"?force=yes", 400, "Failed to deserialize query string: provided string was not `true` or `false`"},
        {"?force=", 400, "Failed to deserialize query string: provided string was not `true` or `false`"},
        {"?force", 400, "Failed to deserialize query string: provided string was not `true` or `false`"},
        {"?force=true&force=false", 400, "Failed to deserialize query string: duplicate field `force`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = fetch(port, "GET", "/query" + c.query);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        if (c.status == 400) {
            EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(ServerTest, StaticFiles) {
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;
        std::string content_type;  // "" = not checked
    };
    const std::string secret = ui.secret_name();
    const std::vector<Case> cases = {
        {"GET", "/", 200, "<html>root</html>", "text/html"},
        {"GET", "/index.html", 200, "<html>root</html>", "text/html"},
        {"GET", "/app.js", 200, "console.log(1)", "text/javascript"},
        {"GET", "/style.css", 200, "body{}", "text/css"},
        {"GET", "/noext", 200, "x", "application/octet-stream"},
        {"GET", "/data.bin", 200, "0123456789", "application/octet-stream"},
        {"GET", "/sub/", 200, "<html>sub</html>", "text/html"},
        {"GET", "/sub/page.html", 200, "page", ""},
        {"GET", "/sub%2Fpage.html", 200, "page", ""},
        {"GET", "/./sub/./page.html", 200, "page", ""},
        {"GET", "/missing.js", 404, "", ""},
        {"GET", "/empty/", 404, "", ""},
        {"GET", "/app.js/", 404, "", ""},
        {"GET", "/../" + secret, 404, "", ""},
        {"GET", "/%2e%2e/" + secret, 404, "", ""},
        {"GET", "/%2E%2E%2F" + secret, 404, "", ""},
        {"GET", "/sub/..%2F..%2F" + secret, 404, "", ""},
        {"GET", "/sub/%2e%2e/%2e%2e/" + secret, 404, "", ""},
        {"GET", "/..%5C" + secret, 404, "", ""},
        {"GET", "/%00index.html", 404, "", ""},
        {"GET", "/%FF", 404, "", ""},
        {"POST", "/", 405, "", ""},
        {"DELETE", "/app.js", 405, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = fetch(port, c.method, c.target);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        if (!c.content_type.empty()) {
            EXPECT_EQ(reply->header("content-type"), c.content_type);
        }
        if (c.status == 405) {
            EXPECT_EQ(reply->header("allow"), "GET,HEAD");
        }
    }
    // A directory named without its "/" is sent to the form that keeps relative
    // links working.
    auto redirect = fetch(port, "GET", "/sub?x=1");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 307);
    EXPECT_EQ(redirect->header("location"), "/sub/?x=1");
    auto scheme_relative = fetch(port, "GET", "//sub");
    ASSERT_TRUE(scheme_relative);
    EXPECT_EQ(scheme_relative->header("location"), "/sub/");
}

TEST_F(ServerTest, StaticFileStreamingRangesAndHead) {
    const std::string& big = ui.big();
    const auto size = big.size();
    auto whole = fetch(port, "GET", "/big.txt");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, big);
    EXPECT_EQ(whole->header("accept-ranges"), "bytes");

    struct Case {
        std::string range;
        int status;
        uint64_t first;
        uint64_t length;
    };
    const std::vector<Case> cases = {
        {"bytes=0-3", 206, 0, 4},
        {"bytes=5-", 206, 5, size - 5},
        {"bytes=-4", 206, size - 4, 4},
        {"bytes=65530-131080", 206, 65530, 131080 - 65530 + 1},  // crosses chunk edges
        {"bytes=199990-999999", 206, 199990, 10},
        {"bytes=-999999", 206, 0, size},
        {"bytes=200000-", 416, 0, 0},
        {"bytes=-0", 416, 0, 0},
        {"bytes=0-1,5-6", 200, 0, size},
        {"bytes=9-3", 200, 0, size},
        {"items=0-3", 200, 0, size},
    };
    Client c(port);
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.range);
        auto reply = c.request("GET", "/big.txt", "Range: " + rc.range + "\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, rc.status);
        if (rc.status == 416) {
            EXPECT_EQ(reply->header("content-range"), fmt::format("bytes */{}", size));
            EXPECT_EQ(reply->body, "");
            continue;
        }
        EXPECT_EQ(reply->body, big.substr(static_cast<size_t>(rc.first), static_cast<size_t>(rc.length)));
        if (rc.status == 206) {
            EXPECT_EQ(reply->header("content-range"),
                      fmt::format("bytes {}-{}/{}", rc.first, rc.first + rc.length - 1, size));
        }
    }

    auto head = c.request("HEAD", "/big.txt");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), std::to_string(size));
    auto after = c.request("GET", "/app.js");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "console.log(1)");

    auto modified = head->header("last-modified");
    ASSERT_TRUE(modified);
    auto cached = c.request("GET", "/big.txt", "If-Modified-Since: " + *modified + "\r\n");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->status, 304);
    auto stale = c.request("GET", "/big.txt", "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 200);
}

TEST_F(ServerTest, AbsoluteFormTargetIsRoutedByItsPath) {
    auto reply = fetch(port, "GET", "http://controller:5080/peer");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "127.0.0.1");
}

TEST(RouterTest, RequestsNoPathCanNameGetTheIndex) {
    UiTree ui;
    Router router;
    router.serve_ui(ui.root());
    Request r;
    r.method = Method::Get;
    r.path = "*";
    Response res = router.handle(r);
    EXPECT_EQ(res.status, 200);
    ASSERT_TRUE(res.file);
    EXPECT_EQ(res.file->length(), std::string("<html>root</html>").size());
    EXPECT_EQ(res.headers.get("content-type"), "text/html");
}

TEST(RouterTest, LayersWrapOnlyEarlierRoutesOutermostLast) {
    Router router;
    std::string trace;
    router.route(Method::Get, "/a", [&](Request&) {
        trace += "a";
        return Response::empty(200);
    });
    router.route_layer([&](Request& r, const Next& next) {
        trace += "1";
        return next(r);
    });
    router.route_layer([&](Request& r, const Next& next) {
        trace += "2";
        return next(r);
    });
    router.route(Method::Get, "/b", [&](Request&) {
        trace += "b";
        return Response::empty(200);
    });
    Request a;
    a.path = "/a";
    router.handle(a);
    EXPECT_EQ(trace, "21a");
    trace.clear();
    Request b;
    b.path = "/b";
    router.handle(b);
    EXPECT_EQ(trace, "b");
}

TEST(RouterTest, AsyncAnswerAwaitedAndADroppedReplyFails) {
    Router router;
    std::thread answerer;
    router.route_async(Method::Get, "/later", [&answerer](Request&, http::Reply reply) {
        answerer = std::thread([reply = std::move(reply)] { reply(Response::json_text(200, "{}")); });
    });
    router.route_async(Method::Get, "/never", [](Request&, http::Reply) {});  // breaks the contract: drops its reply
    Request later;
    later.path = "/later";
    EXPECT_EQ(router.handle(later).status, 200);
    answerer.join();
    Request never;
    never.path = "/never";
    EXPECT_EQ(router.handle(never).status, 500);
}

TEST(RouterTest, OverlappingRoutesAreAProgrammingError) {
    Router one;
    one.route(Method::Get, "/x", [](Request&) { return Response::empty(200); });
    Router two;
    two.route(Method::Get, "/x", [](Request&) { return Response::empty(200); });
    EXPECT_THROW(one.merge(std::move(two)), Panic);
    Router three;
    three.route(Method::Post, "/x", [](Request&) { return Response::empty(200); });
    Router four;
    four.route(Method::Get, "/x", [](Request&) { return Response::empty(201); });
    four.merge(std::move(three));
    Request r;
    r.path = "/x";
    r.method = Method::Post;
    EXPECT_EQ(four.handle(r).status, 200);
    EXPECT_THROW(Router().route(Method::Get, "/a/*x/b", [](Request&) { return Response::empty(200); }), Panic);
}

TEST(ServerStartTest, BindFailureNamesTheAddressAndTheOsError) {
    ProgramRuntime rt(ProgramRuntime::Options{.workers = 2, .blocking = {}});
    auto first = Server::start(rt, "127.0.0.1:0", Router());
    ASSERT_TRUE(first);
    std::string address = fmt::format("127.0.0.1:{}", (*first)->port());
    auto second = Server::start(rt, address, Router());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), fmt::format("error binding to {}: Address already in use (os error 98)", address));
    auto bad = Server::start(rt, "nonsense", Router());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "error binding to nonsense: invalid socket address syntax");
}

TEST(MessageTest, PercentDecodingAndUtf8) {
    EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    struct Utf8Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Utf8Case> cases = {
        {"plain", true},         {"\xC3\xA9", true},    {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
        {"\xFF", false},         {"\xC3", false},       {"\xC0\xAF", false},    {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.bytes), c.valid) << c.bytes;
}

TEST(MessageTest, HeadersIgnoreCaseAndKeepOrder) {
    Headers h;
    h.add("Prefer", "a");
    h.add("prefer", "b");
    EXPECT_EQ(h.get("PREFER"), "a");
    EXPECT_EQ(h.size(), 2u);
    h.set("PREFER", "c");
    EXPECT_EQ(h.size(), 1u);
    EXPECT_EQ(h.get("prefer"), "c");
    EXPECT_FALSE(h.get("missing"));
}

TEST(StaticFilesTest, RangeParsing) {
    using K = RangeRequest::Kind;
    struct Case {
        std::string value;
        uint64_t size;
        K kind;
        uint64_t first;
        uint64_t length;
    };
    const std::vector<Case> cases = {
        {"bytes=0-0", 10, K::Partial, 0, 1},
        {"bytes=0-9", 10, K::Partial, 0, 10},
        {"bytes=0-100", 10, K::Partial, 0, 10},
        {" Bytes=2- ", 10, K::Partial, 2, 8},
        {"bytes=-3", 10, K::Partial, 7, 3},
        {"bytes=-30", 10, K::Partial, 0, 10},
        {"bytes=10-", 10, K::Unsatisfiable, 0, 0},
        {"bytes=-0", 10, K::Unsatisfiable, 0, 0},
        {"bytes=-1", 0, K::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 10, K::Unsatisfiable, 0, 0},
        {"bytes=0-99999999999999999999999", 10, K::Partial, 0, 10},
        // 5 GiB file: offsets past 32 bits.
        {"bytes=4294967296-", 5368709120ull, K::Partial, 4294967296ull, 1073741824ull},
        {"bytes=5-2", 10, K::Whole, 0, 0},
        {"bytes=a-b", 10, K::Whole, 0, 0},
        {"bytes=-", 10, K::Whole, 0, 0},
        {"bytes=1", 10, K::Whole, 0, 0},
        {"bytes=0-1,3-4", 10, K::Whole, 0, 0},
        {"lines=0-1", 10, K::Whole, 0, 0},
        {"", 10, K::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        RangeRequest r = parse_range(c.value, c.size);
        EXPECT_EQ(r.kind, c.kind);
        if (c.kind == K::Partial) {
            EXPECT_EQ(r.range.first, c.first);
            EXPECT_EQ(r.range.length, c.length);
        }
    }
}

TEST(StaticFilesTest, ContentTypesAndDates) {
    const std::vector<std::pair<std::string, std::string>> types = {
        {"a.html", "text/html"},       {"a.JS", "text/javascript"},   {"a.mjs", "text/javascript"},
        {"a.css", "text/css"},         {"a.json", "application/json"}, {"a.svg", "image/svg+xml"},
        {"a.png", "image/png"},        {"a.jpg", "image/jpeg"},       {"a.ico", "image/x-icon"},
        {"a.woff", "font/woff"},       {"a.woff2", "font/woff2"},     {"a.txt", "text/plain"},
        {"a.js.map", "application/json"}, {"a.wasm", "application/wasm"}, {"dir.d/noext", "application/octet-stream"},
        {".hidden", "application/octet-stream"}, {"a.xyz", "application/octet-stream"},
    };
    for (const auto& [name, type] : types) EXPECT_EQ(content_type_for(name), type) << name;
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_FALSE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"));
    EXPECT_FALSE(parse_http_date("Sun, 06 Foo 1994 08:49:37 GMT"));
}


// Files kept in memory are served only while the file on disk is the one that
// was read: replaced, rewritten in place, removed or turned into a directory,
// the next request sees it.
TEST(StaticFilesTest, KeptFilesFollowTheDisk) {
    UiTree ui;
    ui.write("kept.js", "one");
    StaticFiles files(ui.root(), std::chrono::nanoseconds(0));
    auto serve = [&files](const std::string& path, std::string range = "", Method method = Method::Get) {
        Request request;
        request.method = method;
        request.path = path;
        if (!range.empty()) request.headers.add("range", range);
        Response r = files.serve(request);
        std::string body = r.body;
        if (r.file) {
            body.resize(r.file->length());
            EXPECT_EQ(::pread(r.file->fd(), body.data(), body.size(), static_cast<off_t>(r.file->offset())),
                      static_cast<ssize_t>(body.size()));
        }
        return std::make_pair(r.status, body);
    };
    using Answer = std::pair<int, std::string>;
    EXPECT_EQ(serve("/kept.js"), Answer(200, "one"));
    const uint64_t one_file = files.kept_bytes();
    EXPECT_GT(one_file, 3u);
    EXPECT_EQ(serve("/kept.js"), Answer(200, "one"));
    EXPECT_EQ(serve("/kept.js", "bytes=1-1"), Answer(206, "n"));
    EXPECT_EQ(serve("/kept.js", "bytes=5-"), Answer(416, ""));

    // Replaced by a rename, same size.
    ui.write("kept.tmp", "two");
    fs::rename(ui.root() + "/kept.tmp", ui.root() + "/kept.js");
    EXPECT_EQ(serve("/kept.js"), Answer(200, "two"));
    EXPECT_EQ(files.kept_bytes(), one_file);
    // Rewritten in place, same size, once the change time can move.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::ofstream(ui.root() + "/kept.js", std::ios::in | std::ios::out) << "six";
    EXPECT_EQ(serve("/kept.js"), Answer(200, "six"));

    // A directory's index.html, then the directory's name for a file.
    EXPECT_EQ(serve("/sub/"), Answer(200, "<html>sub</html>"));
    ui.write("sub/index.html", "<html>new</html>");
    EXPECT_EQ(serve("/sub/"), Answer(200, "<html>new</html>"));
    EXPECT_EQ(serve("/kept.js"), Answer(200, "six"));
    fs::remove(ui.root() + "/kept.js");
    fs::create_directories(ui.root() + "/kept.js");
    EXPECT_EQ(serve("/kept.js").first, 307);
    fs::remove(ui.root() + "/kept.js");
    EXPECT_EQ(serve("/kept.js"), Answer(404, ""));

    // Bounded: many files of the largest kept size, each still served whole.
    const std::string block(StaticFiles::kKeptFileMax, 'b');
    for (int i = 0; i < 20; ++i) ui.write(fmt::format("block{}.bin", i), block);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(serve(fmt::format("/block{}.bin", i)).second, block);
    EXPECT_LE(files.kept_bytes(), StaticFiles::kKeptTotalMax);
    EXPECT_GT(files.kept_bytes(), 0u);

    // A file just written is not kept: a rewrite could leave its status as it was.
    StaticFiles fresh(ui.root());
    EXPECT_EQ(fresh.kept_bytes(), 0u);
    Request request;
    request.method = Method::Get;
    request.path = "/index.html";
    EXPECT_EQ(fresh.serve(request).status, 200);
    EXPECT_EQ(fresh.kept_bytes(), 0u);
}

}  // namespace
}  // namespace tavik::http

// What a client sends the HTTP server, as bytes on one connection: request
// heads and targets (absolute form included), Transfer-Encoding, bodies by
// length and chunked, "Expect: 100-continue", pipelined requests, and the
// limits on heads, bodies and the memory they share. The server runs as in the
// program, on loopback, with routes that read the body whole, stream it
// through the multipart form reader, refuse it unread, and serve files. The
// client sends the input (in two pieces when the first byte says so), ends
// its side and reads the answers to the end: the server must answer in HTTP
// and close, never hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/program_runtime.hpp"
#include "http/server.hpp"
#include "scratch_dir.hpp"
#include "update/storage.hpp"

namespace {

using namespace tavik;
using namespace tavik::http;

struct Fixture {
    std::filesystem::path ui;
    ProgramRuntime* runtime = nullptr;
    Server* server = nullptr;
    uint16_t port = 0;
};

Router make_router() {
    Router open;
    // The whole body, held by the server first; the answer repeats it.
    open.route(Method::Post, "/whole", [](Request& r) { return Response::text(200, r.body); });
    open.route(Method::Put, "/whole", [](Request& r) { return Response::text(201, std::to_string(r.body.size())); });
    // An answer of the size asked (counted against the shared answer bound past 16 KiB).
    open.route(Method::Get, "/big", [](Request& r) {
        const auto n = QueryFields(r.query).unsigned_integer("n");
        const uint64_t size = n && *n ? std::min<uint64_t>(**n, 256 * 1024) : 20000;
        return Response::text(200, std::string(size, 'x'));
    });
    // A streamed form: the first part's content goes through as it arrives.
    open.route(
        Method::Post, "/upload",
        [](Request& r) {
            const auto type = r.headers.get("content-type");
            const auto boundary = type ? update::multipart_boundary(*type) : std::nullopt;
            if (!boundary) return Response::text(400, "no boundary");
            update::MultipartReader form(*boundary);
            uint64_t content = 0;
            for (;;) {
                auto piece = r.body_source->next();
                if (!piece) return Response::text(400, piece.error());
                if (piece->empty()) break;
                if (!form.feed(*piece, [&](std::string_view d) {
                        content += d.size();
                        return true;
                    }))
                    return Response::text(400, form.error());
                // A handler may answer before the body ends.
                if (form.state() == update::MultipartReader::State::Done) break;
            }
            return Response::text(form.finish() ? 200 : 400, std::to_string(content));
        },
        RouteOptions{.stream_body = true});
    // Reads a piece or two of the body and answers, leaving the rest unread.
    open.route(
        Method::Post, "/peek",
        [](Request& r) {
            auto piece = r.body_source->next();
            return Response::text(piece ? 200 : 400, piece ? std::to_string(piece->size()) : piece.error());
        },
        RouteOptions{.stream_body = true});
    // Answered without blocking, on the connection's worker.
    open.route(Method::Get, "/inline", [](Request& r) { return Response::text(200, r.path + "?" + r.query); },
               RouteOptions{.blocking = false});
    open.route(Method::Delete, "/whole", [](Request&) { return Response::empty(204); });

    Router guarded;
    guarded.route(Method::Post, "/guarded/*rest", [](Request& r) { return Response::text(200, r.body); });
    guarded.route(
        Method::Post, "/guarded-stream",
        [](Request& r) {
            auto piece = r.body_source->next();
            return Response::text(200, piece ? "ok" : piece.error());
        },
        RouteOptions{.stream_body = true});
    // Refused requests never have their body read.
    guarded.route_layer([](Request& r, const Next& next) {
        if (r.headers.get("authorization") != std::optional<std::string_view>("yes")) return Response::empty(401);
        return next(r);
    });

    Router app;
    app.merge(std::move(open));
    app.merge(std::move(guarded));
    return app;
}

Fixture& fixture() {
    static Fixture* f = [] {
        auto* made = new Fixture;
        made->ui = fuzz_support::scratch_dir();
        std::ofstream(made->ui / "index.html") << "<html>index</html>\n";
        std::ofstream(made->ui / "app.js") << std::string(70000, 'j');
        Router router = make_router();
        router.serve_ui(made->ui.string());
        // Small limits, so that inputs of a few KiB reach them all; short
        // deadlines, so that a request the server waits for ends soon.
        ServerOptions options;
        options.body_limit = 4096;
        options.header_limit = 2048;
        options.body_memory_limit = 6000;
        options.answer_memory_limit = 64 * 1024;
        options.io_timeout = std::chrono::milliseconds(3000);
        options.head_timeout = std::chrono::milliseconds(3000);
        options.request_timeout = std::chrono::milliseconds(3000);
        options.send_stall_timeout = std::chrono::milliseconds(3000);
        made->runtime = new ProgramRuntime(ProgramRuntime::Options{.workers = 2, .blocking = {}});
        auto started = Server::start(*made->runtime, "127.0.0.1:0", std::move(router), options);
        if (!started) std::abort();
        made->server = started->release();
        made->port = made->server->port();
        return made;
    }();
    return *f;
}

// libFuzzer's own timer (SIGALRM) interrupts a blocking call now and then:
// that is no fault of the server's, so the calls below go on after it.
void connect_or_abort(int fd, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return;
    int error = errno;
    if (error == EINTR) {
        // The connection goes on being made: wait for its outcome.
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, 20000) < 0 && errno == EINTR) {
        }
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0 && (p.revents & POLLOUT)) return;
    }
    std::fprintf(stderr, "connecting to the server failed: %s\n", std::strerror(error));
    std::abort();
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;  // the server closed early (a refusal)
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 32768) return -1;
    Fixture& f = fixture();
    const uint8_t split = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    connect_or_abort(fd, f.port);

    // An odd first byte sends the input in two pieces, the first of them
    // (split / 2) / 128 of it, so a head or body may arrive in parts.
    const size_t cut = (split & 1) ? stream.size() * (split >> 1) / 128 : stream.size();
    bool sent = send_all(fd, stream.substr(0, cut));
    if (sent && cut < stream.size()) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        sent = send_all(fd, stream.substr(cut));
    }
    ::shutdown(fd, SHUT_WR);

    // Every answer must come, and the connection end, well within the server's
    // own deadlines after the client stopped sending.
    std::string answers;
    char buffer[16384];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "the server neither answered nor closed within 20 s\n");
            std::abort();
        }
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed, or reset after a refusal
        if (answers.size() < 1024 * 1024) answers.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!answers.empty() && !answers.starts_with("HTTP/1.1 ") && !answers.starts_with("HTTP/1.0 ")) {
        std::fprintf(stderr, "the server answered something that is not HTTP\n");
        std::abort();
    }
    (void)sent;
    return 0;
}

#pragma once
// HTTP/1.1 server with keep-alive over a Router. Connections are served by the
// runtime's async workers; layers and handlers run where their route says
// (the blocking pool by default).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/program_runtime.hpp"
#include "common/result.hpp"
#include "http/router.hpp"

namespace tavik::http {

// 16 MiB: the largest request body taken, API and web UI alike.
inline constexpr uint64_t kBodyLimit = 16ull * 1024 * 1024;

// What anonymous clients can make the server hold, sized for a 64 MB controller
// whose program otherwise lives in well under 16 MB: at most kMaxConnections
// heads of at most header_limit + 8 KiB of read buffer each (256 x 24 KiB = 6 MiB),
// and request bodies only once a request has passed routing and authentication,
// at most kBodyMemoryLimit of them across all connections (one full-size restore
// image plus 8 MiB of others). A refused request never has its body read.
inline constexpr size_t kMaxConnections = 256;
inline constexpr uint64_t kBodyMemoryLimit = 24ull * 1024 * 1024;

struct ServerOptions {
    // A declared length above it is answered 413 "length limit exceeded" before
    // any handler runs; a chunked body growing past it is stopped the same way.
    uint64_t body_limit = kBodyLimit;
    uint32_t header_limit = 16 * 1024;
    // Longest wait for the next request on an idle connection, and for the peer
    // to take our answer. It never cuts a handler short.
    std::chrono::milliseconds io_timeout{120000};
    // A request must arrive whole in time: its head within request_timeout of its
    // first byte, its body within request_timeout of the head plus one second per
    // min_body_rate bytes received. A client trickling bytes cannot hold a
    // connection for longer.
    std::chrono::milliseconds request_timeout{30000};
    uint32_t min_body_rate = 16 * 1024;
    // Connections served at once; one more is answered 503 and closed.
    size_t max_connections = kMaxConnections;
    // Request bodies held at once across connections; a body that does not fit
    // is answered 503 without being read.
    uint64_t body_memory_limit = kBodyMemoryLimit;
};

class Server {
public:
    // Binds "ip:port" ("0.0.0.0:5080", "127.0.0.1:0", "[::1]:0") and starts
    // accepting on the runtime. Failure text: "error binding to {}: {}" with the
    // address as given and the operating system's error text.
    static Result<std::unique_ptr<Server>> start(ProgramRuntime& runtime, std::string_view address, Router router,
                                                 ServerOptions options = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops accepting; connections already open finish with the runtime.
    ~Server();

    uint16_t port() const;

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavik::http

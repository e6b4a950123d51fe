#pragma once
// HTTP/1.1 server with keep-alive over a Router. Connections are served by the
// runtime's async workers; layers and handlers run where their route says
// (the blocking pool by default).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"

namespace tavik::http {

// 16 MiB: the largest request body taken, API and web UI alike.
inline constexpr uint64_t kBodyLimit = 16ull * 1024 * 1024;

struct ServerOptions {
    // A declared length above it is answered 413 "length limit exceeded" before
    // any handler runs; a chunked body growing past it is stopped the same way.
    uint64_t body_limit = kBodyLimit;
    uint32_t header_limit = 16 * 1024;
    // Longest wait for the peer's next bytes (or for it to take ours). Bounds
    // what a vanished peer can hold; it never cuts a handler short.
    std::chrono::milliseconds io_timeout{120000};
};

class Server {
public:
    // Binds "ip:port" ("0.0.0.0:5080", "127.0.0.1:0", "[::1]:0") and starts
    // accepting on the runtime. Failure text: "error binding to {}: {}" with the
    // address as given and the operating system's error text.
    static Result<std::unique_ptr<Server>> start(Runtime& runtime, std::string_view address, Router router,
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

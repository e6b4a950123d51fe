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
#include "http/server_options.hpp"

namespace tavik::http {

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

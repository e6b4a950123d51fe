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

    // How far accepting has come, for a check that the server still serves:
    // the connections accepted so far (served or turned away alike) and
    // whether connections wait in the listen queue now. Any thread; it takes
    // no seat and wakes no worker.
    struct Progress {
        uint64_t accepted = 0;
        bool connections_waiting = false;
    };
    Progress progress() const;

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavik::http

// Process entry: builds the runtime, constructs the application, serves HTTP.
#include <csignal>
#include <exception>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/panic.hpp"
#include "core/app.hpp"
#include "http/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include "http/server.hpp"
#include "lifecycle/lifecycle.hpp"
#include "main/router.hpp"
#include "modem/session.hpp"
#include "net/status.hpp"
#include "watchdog/watchdog.hpp"

namespace tavik {
namespace {

constexpr const char* kListenAddress = "0.0.0.0:5080";

// An exception nobody caught: reported like every other panic, then the process
// ends with the status a panicking main thread gives.
[[noreturn]] void panic_hook() {
    if (std::current_exception())
        report_current_exception(std::source_location::current());
    else
        report_panic("explicit terminate", std::source_location::current());
    exit_process(101);
}

// Runs on the blocking pool: the start reads and writes files and waits for
// devices, which no "tavik-async" worker may do.
void async_main(http::Runtime& runtime) {
    auto app = app_init(runtime.io().get_executor());
    if (!app) {
        console_err(fmt::format("Failed to initialize app: err {}\n", app.error()));
        exit_process(1);
    }
    auto shared = std::make_shared<AppCell>(std::move(*app));
    std::string ui_root;
    {
        std::shared_lock lock(shared->lock);
        ui_root = shared->app.ui_root;
    }
    http::Router router = build_router(shared, ui_root);

    console_out(fmt::format("Listening on {}\n", kListenAddress));

    auto executor = runtime.io().get_executor();
    net::net_status_task(executor, [&runtime](std::function<void()> job) { runtime.blocking().submit(std::move(job)); });
    if (auto started = modem::modem_task(); !started) {
        report_panic(started.error(), std::source_location::current());
        exit_process(101);
    }
    watchdog_task(executor);
    sigterm_task(executor);

    auto server = http::Server::start(runtime, kListenAddress, std::move(router));
    if (!server) {
        report_panic(server.error(), std::source_location::current());
        exit_process(101);
    }
    // Serving lasts as long as the process; the server is never torn down.
    (void)server->release();
}

}  // namespace
}  // namespace tavik

int main() {
    using namespace tavik;
    std::signal(SIGPIPE, SIG_IGN);
    std::set_terminate(panic_hook);

    std::unique_ptr<http::Runtime> runtime;
    try {
        runtime = std::make_unique<http::Runtime>();
    } catch (const std::exception& e) {
        console_err(fmt::format("Error: {}\n", e.what()));
        exit_process(1);
    }
    runtime->blocking().submit([&runtime] {
        if (!run_guarded([&] { async_main(*runtime); })) exit_process(101);
    });
    runtime->join();
    exit_process(0);
}

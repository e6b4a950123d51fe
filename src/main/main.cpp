// Process entry: builds the runtime, constructs the application, serves HTTP.
#include <chrono>
#include <csignal>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <exception>
#include <functional>
#include <shared_mutex>

#include <fmt/format.h>

#include "auth/session_store.hpp"
#include "common/console.hpp"
#include "common/file_util.hpp"
#include "common/memory_reserve.hpp"
#include "common/panic.hpp"
#include "common/program_runtime.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "foundation/thread.hpp"

#include <boost/asio/io_context.hpp>
#include "http/server.hpp"
#include "lifecycle/lifecycle.hpp"
#include "main/admin_files.hpp"
#include "main/router.hpp"
#include "persist/persist.hpp"
#include "statra/store.hpp"
#include "routing/routing.hpp"
#include "watchdog/liveness.hpp"
#include "wireguard/wireguard.hpp"

namespace tavik {
namespace {

constexpr const char* kListenAddress = "0.0.0.0:5080";
#if defined(__GLIBC__)
constexpr int kMallocArenas = 1;
#endif

void save_before_exit() { persist_flush_before_exit(); }

// kLivenessLimit, or TAVIK_LIVENESS_LIMIT_MS when set (tests shorten it).
std::chrono::milliseconds liveness_limit() {
    if (const char* v = std::getenv("TAVIK_LIVENESS_LIMIT_MS")) {
        if (auto ms = parse_unsigned(v, 3'600'000); ms && *ms > 0) return std::chrono::milliseconds(*ms);
    }
    return kLivenessLimit;
}

void print_liveness_failure(const Status& started) {
    if (!started) console_err(fmt::format("[app] cannot start the liveness check: {}\n", started.error()));
}

// Runs on the blocking pool: the start reads and writes files and waits for
// devices, which no "tavik-async" worker may do.
void async_main(ProgramRuntime& runtime) {
    auto app = app_init();
    if (!app) {
        console_err(fmt::format("Failed to initialize app: err {}\n", app.error()));
        exit_process(1);
    }
    // Copies that an earlier process left behind when it ended in the middle
    // of a write, beside each file the program replaces whole.
    remove_stale_temp_files_beside({app->data_file, app->users.path(), app->netd_file, app->chrony_file,
                                    routing::kRoutesFile, kFirewallFile, kSshKeysFile, wireguard::kConfFile});
    (void)session_store().remove_stale_files();
    auto shared = std::make_shared<AppCell>(std::move(*app));
    std::string ui_root;
    {
        std::shared_lock lock(shared->lock);
        ui_root = shared->app.ui_root;
    }
    http::Router router = build_router(shared, ui_root);

    console_out(fmt::format("Listening on {}\n", kListenAddress));

    // One check of the parts every request needs: its verdict ends a program
    // whose part is dead, and its rounds feed the watchdog.
    auto liveness = std::make_shared<LivenessCheck>(liveness_limit());
    app_start_tasks(runtime, [liveness] { return liveness->serving(std::chrono::steady_clock::now()); });
    sigterm_task(runtime.io().get_executor());

    http::ServerOptions options;
    options.send_stall_timeout = http::send_stall_timeout();
    auto server = http::Server::start(runtime, kListenAddress, std::move(router), options);
    if (!server) {
        report_panic(server.error(), std::source_location::current());
        exit_process(101);
    }
    // The parts every request needs; a device thread that ends ends the
    // program by itself.
    liveness->watch({"HTTP server", [server = server->get()] {
                         const http::Server::Progress progress = server->progress();
                         return PartProgress{progress.accepted, progress.connections_waiting};
                     }});
    liveness->watch({"model thread 'statra'", [] {
                         const statra::OwnerProgress progress = statra::store_progress();
                         return PartProgress{progress.served, progress.sent > progress.served};
                     }});
    print_liveness_failure(liveness_start(liveness));
    // Serving lasts as long as the process; the server is never torn down.
    (void)server->release();
}

}  // namespace
}  // namespace tavik

int main() {
    using namespace tavik;
    std::signal(SIGPIPE, SIG_IGN);
    // An exception nobody caught (among others a failed allocation where no
    // exception may pass, deep in a library) ends the program with a line that
    // says so, after what was acknowledged is saved.
    std::set_terminate(end_on_terminate);
    say_why_on_crash();
    // Set aside before anything runs: a shortage later finds it there.
    memory_reserve::hold();
    // A thread that ends would leave the rest serving without it: the program
    // ends instead, after what it acknowledged is on disk.
    set_thread_panic_hook(&end_program_on_thread_panic);
    set_last_words(&save_before_exit);
#if defined(__GLIBC__)
    // Large values (a PATCH body, a model answer) get their own mapping, given
    // back when freed. Left to itself glibc raises this threshold to the size
    // of each large block freed, and later large blocks then stay in the heap
    // after they are freed: 40 writes and deletes of a 1 MiB value kept 3 MiB.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // One heap for every thread. glibc gives threads heaps of their own (up to
    // eight per core) to spare them waiting on each other's allocations; each
    // keeps blocks its thread freed that no other thread reuses: 20 GET /api
    // served by eight workers grew the program by 1.1 MiB, with one heap by
    // 0.2 MiB. On the controller's one core threads never allocate at once.
    ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif

    ProgramRuntime* runtime = nullptr;
    try {
        runtime = &program_runtime();
    } catch (const std::exception& e) {
        console_err(fmt::format("Error: {}\n", e.what()));
        exit_process(1);
    }
    runtime->blocking().submit([runtime] {
        if (!run_guarded([&] { async_main(*runtime); }))
            end_with_line("[app] FATAL: the program could not start; restarting the app", 101);
    });
    runtime->join();
    exit_process(0);
}

#include "lifecycle/lifecycle.hpp"

#include <csignal>
#include <memory>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "common/console.hpp"
#include "common/panic.hpp"
#include "datafile/datafile.hpp"
#include "foundation/thread.hpp"
#include "persist/persist.hpp"
#include "process/process.hpp"

namespace tavik {
namespace {

// The exit thread only sleeps and ends the process. When no thread can be
// made, everything that must survive is already written: end at once rather
// than answer "under way" for an exit that never comes.
void exit_later(std::chrono::milliseconds delay, bool reboot) {
    auto body = [delay, reboot] {
        std::this_thread::sleep_for(delay);
        if (reboot) (void)start_program("reboot", {});
        exit_process(0);
    };
    if (Status started = start_detached("", body); !started) {
        console_err(fmt::format("[app] cannot start the exit thread: {}; exiting now\n", started.error()));
        if (reboot) (void)start_program("reboot", {});
        exit_process(0);
    }
}

}  // namespace

void restart_app(bool skip_save, std::chrono::milliseconds delay) {
    if (!skip_save) (void)save_data_file();
    persist_flush_all();
    console_out("[app] Restarting app..\n");
    exit_later(delay, false);
}

void reboot_system(std::chrono::milliseconds delay) {
    (void)save_data_file();
    persist_flush_all();
    console_out("[app] System rebooting..\n");
    exit_later(delay, true);
}

void sigterm_task(const boost::asio::any_io_executor& executor) {
    std::shared_ptr<boost::asio::signal_set> signals;
    try {
        signals = std::make_shared<boost::asio::signal_set>(executor, SIGTERM);
    } catch (const std::exception&) {
        return;  // the signal keeps its default action
    }
    signals->async_wait([signals](const boost::system::error_code&, int) {
        console_out("[app] SIGTERM: flushing persist tables and exiting\n");
        // The flush writes and syncs files and waits for a table write under
        // way: on a thread of its own, never on an async worker.
        auto flush_and_exit = [] {
            // Tried again for a moment while a table stays unwritten.
            persist_flush_before_exit();
            exit_process(0);
        };
        // No thread to be had: this one will do.
        if (!start_detached("tavik-sigterm", flush_and_exit)) flush_and_exit();
    });
}

}  // namespace tavik

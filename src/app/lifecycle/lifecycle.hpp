#pragma once
// The orderly ways out of the program: application restart, system reboot
// and SIGTERM. The process is never shut down part by part: what must survive
// is written first, then the process exits and the service manager starts it
// again.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>

#include "lifecycle/install_flag.hpp"

namespace tavik {

// Between the answer to the request and the exit, so the client gets it.
inline constexpr std::chrono::milliseconds kExitDelay{1000};

// Saves the data file (unless skip_save; a failed save does not stop the
// restart), flushes the persist tables, prints "[app] Restarting app..",
// and returns after starting a thread that exits with status 0 after delay.
// Handlers check update_install_running first and hold the application lock
// for reading around the call (restore: for writing, with skip_save).
void restart_app(bool skip_save, std::chrono::milliseconds delay = kExitDelay);

// The reboot route's work: saves, flushes, prints "[app] System rebooting..",
// and returns after starting a thread that, after delay, starts "reboot"
// (without waiting, whatever the outcome) and exits with status 0.
void reboot_system(std::chrono::milliseconds delay = kExitDelay);

// The long-lived SIGTERM task: on SIGTERM prints "[app] SIGTERM: flushing
// persist tables and exiting", flushes the persist tables on a thread of its
// own ("tavik-sigterm"; the runtime thread that got the signal goes back to
// work) and exits with status 0. The data file is not
// saved. When the signal cannot be watched the task ends silently.
void sigterm_task(const boost::asio::any_io_executor& executor);

}  // namespace tavik

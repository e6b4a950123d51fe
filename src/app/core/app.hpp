#pragma once
// The application object and its constructor. app_init brings every part up in a
// fixed order; the object it returns is shared by the HTTP layer behind one
// reader-writer lock (see AppCell).
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/result.hpp"
#include "expansion_card/expansion_card.hpp"
#include "user/user_store.hpp"
#include "watchdog/watchdog.hpp"

namespace tavik {

class ProgramRuntime;

struct App {
    UserStore users;
    std::string ui_root;
    std::string conf_path;
    std::string data_file;
    std::string netd_file;
    std::string chrony_file;
    std::string firmware_dir_conf;
    std::string update_url;
    std::string firmware_dir;
};

// The shared application object and its lock. Handlers take the lock shared or
// exclusive as their route says; the model API routes do not take it.
struct AppCell {
    explicit AppCell(App a) : app(std::move(a)) {}
    std::shared_mutex lock;
    App app;
};
using SharedApp = std::shared_ptr<AppCell>;

// The program's version, written to "/system/tavikAppVer".
inline constexpr const char* kAppVersion = "0.8.19";

// Runs on one worker of the runtime and blocks it for its whole run. Errors
// end the process with status 1.
Result<App> app_init();

// The application's long-lived tasks, started once after app_init when the
// HTTP layer is ready to listen: network status, the modem supervisor and the
// watchdog client, in this order, on `runtime`. None of them ends the process.
// The watchdog keep-alive goes out while `serving` says the program serves.
void app_start_tasks(ProgramRuntime& runtime, ServingCheck serving);

// The start steps that write model values at start-up, exposed for tests.
void write_system_versions();

}  // namespace tavik

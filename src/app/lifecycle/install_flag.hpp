#pragma once
// Set by the firmware install while it writes the flash (exchange false for
// true at its start, false again at every end). Reboot, application restart
// and restore read it once per request and refuse while it is set.
#include <atomic>

namespace tavik {
inline std::atomic<bool> update_install_running{false};

// The refusals' texts (HTTP 409 {"error": text}).
inline constexpr const char* kInstallBlocksRestart =
    "A firmware update is being installed. Try again when it finishes.";  // restart and restore
inline constexpr const char* kInstallBlocksReboot =
    "A firmware update is being installed. Restart is blocked until it finishes.";
}  // namespace tavik

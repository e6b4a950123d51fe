/*
 * Builds a DeviceEnv whose functions use the process's own store, clocks, console and global
 * logger. They capture copies of origin and source, so they do not depend on the arguments after
 * the call returns.
 */
#include "device_env/device_env_production.hpp"

#include <thread>

#include "common/clock.hpp"
#include "common/console.hpp"

namespace tavik {

DeviceEnv production_device_env(statra::ChangeOrigin origin, std::optional<LogSource> source) {
    DeviceEnv env;
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.now_text = [] { return now_rfc3339(); };
    env.now_secs = [] { return tavik::now_secs(); };
    // A store error becomes nullopt, so the caller learns that there is no value but not why.
    env.get = [](const std::string& path) -> std::optional<nlohmann::json> {
        auto v = statra::store_get(path);
        if (!v) return std::nullopt;
        return std::move(*v);
    };
    env.set = [origin](const std::string& path, nlohmann::json value, bool force) {
        (void)statra::store_set(path, std::move(value), force, origin);
    };
    env.print = [](std::string_view line) { console_out(line); };
    env.log = [source](std::string message, std::optional<std::string> detail) {
        if (!source) return;
        LogRecord record = LogRecord::make(*source, std::move(message));
        if (detail) record.with_detail(std::move(*detail));
        global_logger()->log(std::move(record));
    };
    env.sleep_until = [](DeviceEnv::Instant until, const std::function<void(DeviceEnv::Instant)>& wake) {
        // A wake function takes over the waiting; without one the calling thread blocks until the
        // time.
        if (wake)
            wake(until);
        else
            std::this_thread::sleep_until(until);
    };
    return env;
}

}  // namespace tavik

/*
 * Sends DALI console text to an installed sink or else to console_out, and gives device
 * environments and log records their DALI origin or source. The replaceable sink is the state kept
 * here, and sink_mutex guards it.
 */
#include "dali/console.hpp"

#include <mutex>

#include <fmt/format.h>

#include "common/console.hpp"
#include "device_env/device_env_production.hpp"
#include "loggers/logger.hpp"

namespace tavik::dali {

namespace {
std::mutex sink_mutex;
DaliPrintSink& sink() {
    static DaliPrintSink s;
    return s;
}
}  // namespace

DeviceEnv dali_device_env() { return production_device_env(statra::ChangeOrigin::dali(), LogSource::Dali); }

void log_dali(std::string message, std::string detail) {
    global_logger()->log(LogRecord::make(LogSource::Dali, std::move(message)).with_detail(std::move(detail)));
}

std::string hex6(uint32_t value) { return fmt::format("{:06X}", value); }

std::string optional_text(std::optional<uint32_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

void dali_print(std::string_view text) {
    {
        // The sink runs with the lock held, so it must not call dali_print or set_dali_print_sink
        // itself; console_out runs after the release.
        std::lock_guard lock(sink_mutex);
        if (sink()) {
            sink()(text);
            return;
        }
    }
    console_out(text);
}

void set_dali_print_sink(DaliPrintSink s) {
    std::lock_guard lock(sink_mutex);
    sink() = std::move(s);
}

}  // namespace tavik::dali

#pragma once
// Wireless M-Bus channels: the settings record of a channel, the start-up step
// of the application constructor (one thread per enabled channel) and the
// channel thread's attempt loop around the radio module.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/device_env.hpp"
#include "common/result.hpp"
#include "foundation/device_worker.hpp"
#include "json/record.hpp"
#include "wmbus/rc1180.hpp"

namespace tavik::wmbus {

struct ChannelConf {
    std::optional<bool> enabled;               // absent: true
    std::optional<std::string> port;           // used unchanged; blank counts as missing
    std::optional<uint32_t> baud_rate;         // absent: 19200
    std::optional<std::string> mode;           // absent: "T1+C1"
    std::optional<bool> cts;                   // absent: false
    std::optional<bool> configure_module;      // absent: true
    std::optional<uint64_t> offline_after;     // seconds, absent: 21600, at least 1
    std::optional<bool> wire_log;              // absent: false
};

constexpr auto json_record(const ChannelConf*) {
    // Spelled in full: sources of this module name nlohmann::json "json".
    namespace j = tavik::json;
    using R = ChannelConf;
    return j::record("ChannelConf", j::field<&R::enabled>("enabled"), j::field<&R::port>("port"),
                     j::field<&R::baud_rate>("baudRate"), j::field<&R::mode>("mode"), j::field<&R::cts>("cts"),
                     j::field<&R::configure_module>("configureModule"),
                     j::field<&R::offline_after>("offlineAfter"), j::field<&R::wire_log>("wireLog"));
}

inline constexpr uint32_t kDefaultBaud = 19200;
inline constexpr const char* kDefaultMode = "T1+C1";
inline constexpr uint64_t kDefaultOfflineAfter = 21600;

// How long a meter may stay silent before it counts as offline: the setting (at
// least 1 s), saturated so that the largest one means "never" instead of wrapping.
std::chrono::seconds wmbus_offline_after(const ChannelConf& conf);

// What a channel thread needs from outside; tests shorten the pause and open a
// simulated module.
struct WmbusChannelOptions {
    std::chrono::milliseconds retry_pause{30'000};
    std::function<Result<std::unique_ptr<serial::SerialLine>, std::string>(const std::string& port, uint32_t baud,
                                                                           bool cts)>
        open;
    // Empty (no print): the program's (wmbus_device_env).
    DeviceEnv env;
};

// The thread "wmbus-<channel>" (a device worker without commands): it marks
// the meters offline that are due, claims and opens the port, sets the module
// up and listens; when any of that fails it reports the failure and tries
// again after the pause.
class WmbusChannelThread {
public:
    WmbusChannelThread(ChannelConf conf, std::string channel, WmbusChannelOptions options = {});
    // Stops the thread and releases the port.
    ~WmbusChannelThread();
    WmbusChannelThread(const WmbusChannelThread&) = delete;
    WmbusChannelThread& operator=(const WmbusChannelThread&) = delete;
    // The error text of the system when the thread cannot be created.
    Status start();
    void stop();

private:
    class Device;
    std::unique_ptr<Device> device_;
    std::unique_ptr<DeviceWorker<std::monostate>> worker_;
};

// The start-up step of the application constructor. A channel whose settings
// cannot be read or whose thread cannot start is logged here and the others
// go on, so the step as a whole does not fail.
Status wmbus_start();
void wmbus_radio_error(const DeviceEnv& env, const std::string& channel, const std::string& message,
                       const std::string& detail);

}  // namespace tavik::wmbus

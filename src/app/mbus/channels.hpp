#pragma once
// Wired M-Bus channels: their settings records, the model paths of the
// "/mbus" tree, the process-wide job-sender and watched-path registries, the
// model callbacks that turn user commands into jobs, and the start-up step
// that writes each channel's status skeleton and starts one thread per
// enabled channel.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device_env.hpp"
#include "common/result.hpp"
#include "json/record.hpp"
#include "mbus/job.hpp"

namespace tavik::mbus {

struct MeterConf {
    std::optional<std::string> name;
    std::optional<std::string> manufacturer;
    std::optional<std::string> medium;
    std::optional<uint8_t> medium_code;
    std::optional<uint8_t> version;
    std::optional<uint8_t> primary_address;
    std::optional<bool> enabled;  // absent: true
    std::vector<std::string> shown_values;
    std::optional<std::map<std::string, std::string>> billing;
};

struct ChannelConf {
    std::optional<bool> enabled;  // absent: true
    std::optional<std::string> name;
    std::string port;
    uint32_t baud_rate = 0;  // refused when 0: every bit time divides by it
    std::optional<uint64_t> poll_interval;     // seconds, absent: 60
    std::optional<uint64_t> response_timeout;  // ms, absent: from the baud rate
    std::optional<bool> wire_log;
    std::map<std::string, MeterConf> meters;
};

inline const char* mbus_positive_baud(const uint32_t& v) { return v ? nullptr : "a baud rate greater than 0"; }

constexpr auto json_record(const MeterConf*) {
    using R = MeterConf;
    return json::record("MeterConf", json::field<&R::name>("name"), json::field<&R::manufacturer>("manufacturer"),
                        json::field<&R::medium>("medium"), json::field<&R::medium_code>("mediumCode"),
                        json::field<&R::version>("version"), json::field<&R::primary_address>("primaryAddress"),
                        json::field<&R::enabled>("enabled"),
                        json::field<&R::shown_values>("shownValues", json::kDefault),
                        json::field<&R::billing>("billing"));
}

constexpr auto json_record(const ChannelConf*) {
    using R = ChannelConf;
    return json::record("ChannelConf", json::field<&R::enabled>("enabled"), json::field<&R::name>("name"),
                        json::field<&R::port>("port"),
                        json::field<&R::baud_rate, mbus_positive_baud>("baudRate"),
                        json::field<&R::poll_interval>("pollInterval"),
                        json::field<&R::response_timeout>("responseTimeout"),
                        json::field<&R::wire_log>("wireLog"), json::field<&R::meters>("meters", json::kDefault));
}

Result<ChannelConf> mbus_channel_conf_from_value(const nlohmann::json& value);

struct MbusBusCounters {
    uint64_t tx_count = 0;
    uint64_t rx_count = 0;
    uint64_t timeouts = 0;
    uint64_t checksum_errors = 0;
    uint64_t select_failures = 0;
    MbusBusCounters& operator+=(const MbusBusCounters& o);
};
nlohmann::json mbus_bus_counters_json(const MbusBusCounters& c);

// Meter keys.
bool mbus_is_serial_key(std::string_view key);
// "byAddr" and a number 1 to 250 (optional "+", digits only).
std::optional<uint8_t> mbus_by_addr_key(std::string_view key);

std::string mbus_meter_conf_path(const std::string& channel, const std::string& meter);
std::string mbus_meter_status_path(const std::string& channel, const std::string& meter);
std::string mbus_meter_status_leaf_path(const std::string& channel, const std::string& meter, const std::string& leaf);
std::string mbus_bus_status_path(const std::string& channel);
std::string mbus_scan_path(const std::string& channel, const std::string& leaf);

// Registries of the process.
bool mbus_register_watch_path(const std::string& path);
void mbus_watch_meter_commands(const std::string& channel, const std::string& meter);
// Inserts (replacing) or removes a channel's sender.
void mbus_register_sender(const std::string& channel, MbusJobSender sender);
void mbus_remove_sender(const std::string& channel);
// Hands a job to its channel; an unknown channel is logged and the job
// dropped. A job that finds its channel's queue full (mbus_job_queue_depth)
// is dropped and answered as one that cannot run (kJobQueueFullText in its
// result, its request path reset), counted in the channel's
// ".../bus/jobsDropped", with one log record ("M-Bus job dropped", detail
// "channel={} cmd={}: job queue full") per overflow.
void mbus_send_job(MbusJob job);
inline constexpr const char* kJobQueueFullText = "The channel has too many jobs waiting; try again later.";
// Jobs dropped so far because their channel's queue was full.
uint64_t mbus_jobs_dropped();
// A channel's requests to end its scans: the number of times "stop" was
// written to the scan command. A scan job carries the number at its request
// and ends when the number has grown since, so a stop ends every scan asked
// for before it, and a request that follows at once never cancels it: that
// scan runs after. Read by the channel thread before each probe.
std::shared_ptr<std::atomic<uint64_t>> mbus_scan_stops(const std::string& channel);

// The start-up step of the application constructor. A channel whose settings
// cannot be read or whose thread cannot start is logged here and the others
// go on, so the step as a whole does not fail.
Status mbus_start();

// Log records with the M-Bus source.
void mbus_log(std::string message, std::string detail);
// A model write through the channel's environment.
void mbus_set(const DeviceEnv& env, const std::string& path, nlohmann::json value);
// The program's model (origin Metering), console, clocks and log (M-Bus source).
DeviceEnv mbus_device_env();

}  // namespace tavik::mbus

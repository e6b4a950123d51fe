/*
 * Connects the "/mbus" part of the store with the channel threads. At start-up it writes status
 * skeletons, subscribes to the command paths and starts one thread per enabled channel. Later a
 * user's write runs a callback, which builds a job and posts it through the sender registered for
 * its channel; a full queue is answered on the posting thread. The registries are process-wide,
 * each under its own mutex. The program's own writes carry the metering origin, which the
 * callbacks ignore, so results and resets never come back as new jobs.
 */
#include "mbus/channels.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/console.hpp"
#include "device_env/device_env_production.hpp"
#include "common/text.hpp"
#include "loggers/logger.hpp"
#include "mbus/command.hpp"
#include "mbus/runtime.hpp"
#include "statra/store.hpp"

namespace tavik::mbus {

namespace {

using nlohmann::json;

// The senders by channel name, each with the count of jobs its queue turned away. Everything here
// is read and changed under mu.
struct Senders {
    struct Channel {
        explicit Channel(MbusJobSender s) : sender(std::move(s)) {}
        MbusJobSender sender;
        QueueDrops drops;
    };
    std::mutex mu;
    std::map<std::string, Channel> map;
    uint64_t dropped_before = 0;  // by channels no longer in the map

    // The caller must hold mu. The channel's count moves into dropped_before, so the process total
    // does not fall: a channel that dropped 3 jobs and is then replaced still adds 3 to
    // mbus_jobs_dropped.
    void remove(const std::string& channel) {
        if (auto it = map.find(channel); it != map.end()) {
            dropped_before += it->second.drops.count();
            map.erase(it);
        }
    }
};
// Allocated once and never deleted, so threads that still run while the process exits do not meet
// a destroyed mutex or map. The other registries below do the same.
Senders& senders() {
    static Senders* s = new Senders;
    return *s;
}

// The channels' threads run for the life of the process.
struct ChannelThreads {
    std::mutex mu;
    std::vector<std::unique_ptr<MbusChannelThread>> list;
};
ChannelThreads& channel_threads() {
    static ChannelThreads* t = new ChannelThreads;
    return *t;
}

// One stop counter per channel. The shared pointer lets a scan keep reading its counter without
// holding mu.
struct ScanStops {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>> map;
};
ScanStops& scan_stops() {
    static ScanStops* s = new ScanStops;
    return *s;
}

// Paths that already have a subscription; this is what keeps a path from being subscribed twice.
struct Watched {
    std::mutex mu;
    std::set<std::string> paths;
};
Watched& watched() {
    static Watched* w = new Watched;
    return *w;
}

// Writes with the metering origin, so the command callbacks pass over it. The result of the write
// is dropped on purpose by the cast.
void set(const std::string& path, json value) {
    (void)statra::store_set(path, std::move(value), false, statra::ChangeOrigin::metering());
}

bool from_metering(const statra::ChangeOrigin& origin) {
    return origin.kind == statra::ChangeOrigin::Kind::Metering;
}

// Runs on a write to a channel's scan command. The null that resets the command after a scan is
// not a string and ends at the first check; unknown words are ignored too.
void on_scan_command(const std::string& channel, const json& value, const statra::ChangeOrigin& origin) {
    if (from_metering(origin) || !value.is_string()) return;
    const auto& text = value.get_ref<const std::string&>();
    // A stop goes straight to the counter and not into the queue, where it would wait behind the
    // very scan it should end.
    if (text == "stop") {
        mbus_scan_stops(channel)->fetch_add(1);
        return;
    }
    MbusJob job;
    job.channel = channel;
    if (text == "scan") job.kind = MbusJob::Kind::Scan;
    else if (text == "scanPrimary") job.kind = MbusJob::Kind::ScanPrimary;
    else return;
    // Stops written before this request, while no scan ran, do not end it.
    job.stops_before = mbus_scan_stops(channel)->load();
    mbus_send_job(std::move(job));
}

// Passes the text on unchecked: run_command validates the hex when the job runs and reports errors
// in the meter's command result.
void on_meter_command(const std::string& channel, const std::string& meter, const json& value,
                      const statra::ChangeOrigin& origin) {
    if (from_metering(origin) || !value.is_string()) return;
    MbusJob job;
    job.kind = MbusJob::Kind::Command;
    job.channel = channel;
    job.meter = meter;
    job.command = value.get<std::string>();
    mbus_send_job(std::move(job));
}

// Takes any JSON value but null, which is the reset written after a job. Type and range are judged
// in run_set_address, so a wrong value still gets an answer the user can see.
void on_set_address(const std::string& channel, const std::string& meter, const json& value,
                    const statra::ChangeOrigin& origin) {
    if (from_metering(origin) || value.is_null()) return;
    MbusJob job;
    job.kind = MbusJob::Kind::SetAddress;
    job.channel = channel;
    job.meter = meter;
    job.address = value;
    mbus_send_job(std::move(job));
}

// The status of a channel before any traffic: counters at zero, scan idle, no errors. It gives
// readers every field from the start.
json status_skeleton() {
    return json{{"bus", [] {
                     json bus = mbus_bus_counters_json({});
                     bus["lastError"] = nullptr;
                     bus["jobsDropped"] = 0u;
                     return bus;
                 }()},
                {"scan",
                 {{"state", "idle"}, {"command", nullptr}, {"foundCount", 0u}, {"found", json::object()},
                  {"error", nullptr}}}};
}

}  // namespace

Result<ChannelConf> mbus_channel_conf_from_value(const nlohmann::json& value) {
    return tavik::json::from_value<ChannelConf>(value);
}

MbusBusCounters& MbusBusCounters::operator+=(const MbusBusCounters& o) {
    tx_count += o.tx_count;
    rx_count += o.rx_count;
    timeouts += o.timeouts;
    checksum_errors += o.checksum_errors;
    select_failures += o.select_failures;
    return *this;
}

nlohmann::json mbus_bus_counters_json(const MbusBusCounters& c) {
    return json{{"txCount", c.tx_count},
                {"rxCount", c.rx_count},
                {"timeouts", c.timeouts},
                {"checksumErrors", c.checksum_errors},
                {"selectFailures", c.select_failures}};
}

// Exactly eight ASCII digits: "12345678" passes, "1234567" and "1234567A" do not.
bool mbus_is_serial_key(std::string_view key) {
    if (key.size() != 8) return false;
    for (char c : key)
        if (c < '0' || c > '9') return false;
    return true;
}

// "byAddr5" gives 5. The upper limit is handed to the parser and the lower one is checked here, so
// "byAddr0" gives nothing, and the cast to one byte cannot lose anything.
std::optional<uint8_t> mbus_by_addr_key(std::string_view key) {
    constexpr std::string_view prefix = "byAddr";
    // substr shortens its length for a short key, so this compare is valid even for an empty one.
    if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
    const auto value = parse_unsigned(key.substr(prefix.size()), 250);
    if (!value || *value < 1) return std::nullopt;
    return static_cast<uint8_t>(*value);
}

std::string mbus_meter_conf_path(const std::string& channel, const std::string& meter) {
    return fmt::format("/mbus/conf/{}/meters/{}", channel, meter);
}
std::string mbus_meter_status_path(const std::string& channel, const std::string& meter) {
    return fmt::format("/mbus/status/{}/meters/{}", channel, meter);
}
std::string mbus_meter_status_leaf_path(const std::string& channel, const std::string& meter,
                                        const std::string& leaf) {
    return fmt::format("/mbus/status/{}/meters/{}/{}", channel, meter, leaf);
}
std::string mbus_bus_status_path(const std::string& channel) { return fmt::format("/mbus/status/{}/bus", channel); }
std::string mbus_scan_path(const std::string& channel, const std::string& leaf) {
    return fmt::format("/mbus/status/{}/scan/{}", channel, leaf);
}

// True only for the first caller with this path; that caller must then make the subscription. Test
// and insert are one step under the lock, so two threads cannot both get true.
bool mbus_register_watch_path(const std::string& path) {
    auto& w = watched();
    std::lock_guard lock(w.mu);
    return w.paths.insert(path).second;
}

// May be called repeatedly for the same meter: start-up calls it for configured meters, the
// primary scan for newly found ones. Each of the two paths is claimed separately before it is
// subscribed.
void mbus_watch_meter_commands(const std::string& channel, const std::string& meter) {
    const std::string command = mbus_meter_status_leaf_path(channel, meter, "command");
    if (mbus_register_watch_path(command)) {
        // The names are captured by copy because the callback is used long after the references
        // passed in here have ended.
        statra::store_subscribe(command, [channel, meter](const std::string&, const json&, const json& value,
                                                          const statra::ChangeOrigin& origin, const statra::Context&) {
            on_meter_command(channel, meter, value, origin);
        });
    }
    const std::string set_address = mbus_meter_status_leaf_path(channel, meter, "setAddress");
    if (mbus_register_watch_path(set_address)) {
        statra::store_subscribe(set_address,
                                [channel, meter](const std::string&, const json&, const json& value,
                                                 const statra::ChangeOrigin& origin, const statra::Context&) {
                                    on_set_address(channel, meter, value, origin);
                                });
    }
}

void mbus_register_sender(const std::string& channel, MbusJobSender sender) {
    auto& s = senders();
    std::lock_guard lock(s.mu);
    // try_emplace leaves an existing entry alone, so the old one has to go first; otherwise jobs
    // would still be posted to the previous sender. The new entry counts its drops from zero.
    s.remove(channel);
    s.map.try_emplace(channel, std::move(sender));
}

void mbus_remove_sender(const std::string& channel) {
    auto& s = senders();
    std::lock_guard lock(s.mu);
    s.remove(channel);
}

// Called from the store callbacks. The lock is held from the lookup through the post, so the
// sender cannot be removed while it is in use, and is released before logging and store writes.
void mbus_send_job(MbusJob job) {
    auto& s = senders();
    std::unique_lock lock(s.mu);
    auto it = s.map.find(job.channel);
    if (it == s.map.end()) {
        lock.unlock();
        mbus_log("M-Bus command sent to unknown channel",
                 fmt::format("channel={} cmd={}", job.channel, mbus_job_kind_name(job)));
        return;
    }
    // What the answer to a dropped job needs; the job itself goes into the post.
    MbusJob unrun;
    unrun.kind = job.kind;
    unrun.channel = job.channel;
    unrun.meter = job.meter;
    Senders::Channel& channel = it->second;
    const PushResult pushed = channel.sender.post(std::move(job));
    const bool first = channel.drops.note(pushed);
    // Copied while the lock is held, since the entry may be removed as soon as it is released.
    const uint64_t dropped = channel.drops.count();
    lock.unlock();
    // Only a full queue is answered here; with another outcome of the post nothing more is done.
    if (pushed != PushResult::Full) return;
    if (first)
        mbus_log("M-Bus job dropped",
                 fmt::format("channel={} cmd={}: job queue full", unrun.channel, mbus_job_kind_name(unrun)));
    // The writer looks at its request path and the result beside it, and the
    // channel's bus record counts what the queue turned away.
    const DeviceEnv env = mbus_device_env();
    mbus_answer_unrun_job(env, unrun, kJobQueueFullText);
    mbus_set(env, mbus_bus_status_path(unrun.channel) + "/jobsDropped", dropped);
}

// Adds the drops of present channels to those saved by remove, under one lock, so a channel being
// replaced is neither missed nor counted twice.
uint64_t mbus_jobs_dropped() {
    auto& s = senders();
    std::lock_guard lock(s.mu);
    uint64_t dropped = s.dropped_before;
    for (const auto& [name, channel] : s.map) dropped += channel.drops.count();
    return dropped;
}

// The first caller, callback or scan, creates the counter. It is never replaced afterwards, so
// writer and reader share the same one whichever asked first.
std::shared_ptr<std::atomic<uint64_t>> mbus_scan_stops(const std::string& channel) {
    auto& flags = scan_stops();
    std::lock_guard lock(flags.mu);
    auto& stops = flags.map[channel];
    if (!stops) stops = std::make_shared<std::atomic<uint64_t>>(0);
    return stops;
}

DeviceEnv mbus_device_env() { return production_device_env(statra::ChangeOrigin::metering(), LogSource::Mbus); }

void mbus_set(const DeviceEnv& env, const std::string& path, json value) { env.set(path, std::move(value), false); }

void mbus_log(std::string message, std::string detail) {
    global_logger()->log(LogRecord::make(LogSource::Mbus, std::move(message)).with_detail(std::move(detail)));
}

// Works in two passes: first the skeletons and subscriptions for all configured channels, then the
// threads. Disabled channels get the first part too, so a command to one reaches mbus_send_job and
// is logged as sent to an unknown channel.
Status mbus_start() {
    auto conf = statra::store_get("/mbus/conf");
    std::size_t count = 0;
    if (conf && conf->is_object()) {
        for (const auto& [channel, value] : conf->items()) {
            ++count;
            set(fmt::format("/mbus/status/{}", channel), status_skeleton());
            const std::string scan = mbus_scan_path(channel, "command");
            if (mbus_register_watch_path(scan)) {
                // The channel name is copied into the callback, because the loop's own name refers
                // into conf, which is read anew below.
                statra::store_subscribe(scan, [name = channel](const std::string&, const json&, const json& v,
                                                               const statra::ChangeOrigin& origin,
                                                               const statra::Context&) {
                    on_scan_command(name, v, origin);
                });
            }
            if (value.is_object()) {
                auto meters = value.find("meters");
                if (meters != value.end() && meters->is_object())
                    for (const auto& [meter, unused] : meters->items()) mbus_watch_meter_commands(channel, meter);
            }
        }
    }
    console_out(fmt::format("[mbus] {} channel(s) configured\n", count));

    conf = statra::store_get("/mbus/conf");
    if (!conf || !conf->is_object()) return {};
    for (const auto& [channel, value] : conf->items()) {
        auto settings = mbus_channel_conf_from_value(value);
        if (!settings) {
            mbus_log("Failed to parse M-Bus channel configuration",
                     fmt::format("channel={} err={}", channel, settings.error()));
            continue;
        }
        // A disabled channel gets neither thread nor sender.
        if (!settings->enabled.value_or(true)) continue;
        auto thread = std::make_unique<MbusChannelThread>(channel, std::move(*settings));
        // Registered before the thread starts, so a job posted while it comes up finds its
        // channel. That is why a failed start has to take the sender out again.
        mbus_register_sender(channel, thread->sender());
        if (const Status started = thread->start(); !started) {
            mbus_log("Failed to start M-Bus channel thread",
                     fmt::format("channel={} err={}", channel, started.error()));
            mbus_remove_sender(channel);
            continue;
        }
        // The list takes ownership; without it the thread object would be destroyed at the end of
        // this loop pass.
        auto& running = channel_threads();
        std::lock_guard lock(running.mu);
        running.list.push_back(std::move(thread));
    }
    return {};
}

}  // namespace tavik::mbus

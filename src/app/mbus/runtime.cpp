#include "mbus/runtime.hpp"

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/duration.hpp"
#include "datafile/datafile.hpp"
#include "foundation/ascii.hpp"
#include "foundation/backoff.hpp"
#include "mbus/command.hpp"
#include "mbus/poll.hpp"
#include "serial/serial_port_registry.hpp"

namespace tavik::mbus {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

Result<std::unique_ptr<serial::SerialLine>, std::string> open_serial(const std::string& port, uint32_t baud) {
    serial::SerialSettings s;
    s.baud_rate = baud;
    s.data_bits = 8;
    s.stop_bits = 1;
    s.parity = serial::Parity::Even;
    s.hardware_flow_control = false;
    auto opened = serial::SerialPort::open(port, s);
    if (!opened) return Err{opened.error().text};
    return serial::port_line(std::move(*opened));
}

// Answers a job that arrived while the port could not be opened.
void refuse_job(const DeviceEnv& env, const MbusJob& job) {
    env.print(fmt::format("[mbus] channel {}: {} ignored \u2014 serial port not available\n", job.channel,
                            mbus_job_kind_name(job)));
    mbus_answer_unrun_job(env, job, "Serial port is not available");
}

void count_poll_error(const MbusPollError& e, MbusBusCounters& c) {
    switch (e.kind) {
        case MbusPollError::Kind::NoResponse: ++c.timeouts; break;
        case MbusPollError::Kind::BadReply:
        case MbusPollError::Kind::Decode: ++c.checksum_errors; break;
        case MbusPollError::Kind::SelectFailed: ++c.select_failures; break;
    }
}

void settle_after_error(MbusTransport& t, const MbusPollError& e) {
    if (e.kind != MbusPollError::Kind::Decode) mbus_wait_quiet(t);
}

// Everything a running channel keeps between cycles while its port is open;
// owned by its thread.
class Channel {
public:
    // serve_queued: runs the jobs queued meanwhile; false when the thread is
    // stopping. totals: the line counters, kept across openings of the port.
    Channel(std::string id, const ChannelConf& start, MbusTransport transport, std::function<bool()> serve_queued,
            MbusBusCounters& totals)
        : id_(std::move(id)),
          t_(std::move(transport)),
          timing_(mbus_timing(start.baud_rate, start.response_timeout)),
          interval_(saturating_secs(start.poll_interval.value_or(60))),
          serve_queued_(std::move(serve_queued)),
          next_poll_(t_.port->now()),
          totals_(totals) {
        t_.wire_log = start.wire_log.value_or(false);
        mbus_clear_last_error(t_.env, id_);
    }

    Instant now() { return t_.port->now(); }
    Instant next_poll() const { return next_poll_; }
    // The port's error once it is gone; the channel must then be closed.
    const std::optional<serial::SerialError>& lost() const { return t_.lost; }

    void run_job(const MbusJob& job) {
        mbus_run_job(job, t_, timing_);
        if (job.kind == MbusJob::Kind::Scan || job.kind == MbusJob::Kind::ScanPrimary) next_poll_ = t_.port->now();
    }

    void poll() {
        if (!poll_cycle()) return;  // stopping: the thread ends
        next_poll_ = t_.port->now() + interval_;
    }

private:
    // False when the thread is stopping.
    bool poll_cycle() {
        auto value = t_.env.get(fmt::format("/mbus/conf/{}", id_));
        if (!value) return true;
        auto conf = mbus_channel_conf_from_value(*value);
        if (!conf) {
            mbus_report_channel_error(t_.env, id_, "Configuration is invalid \u2014 polling is paused until it is fixed",
                                      conf.error());
            settings_invalid_ = true;
            return true;
        }
        if (settings_invalid_) {
            mbus_clear_last_error(t_.env, id_);
            settings_invalid_ = false;
        }
        if (!conf->enabled.value_or(true)) return true;
        t_.wire_log = conf->wire_log.value_or(false);

        for (const auto& key : known_) {
            if (conf->meters.count(key)) continue;
            mbus_set(t_.env, mbus_meter_status_path(id_, key), nullptr);
            last_keys_.erase(key);
            online_.erase(key);
        }
        known_.clear();
        for (const auto& [key, unused] : conf->meters) known_.insert(key);

        cycle_ = {};
        first_read_ = true;
        for (const auto& [key, meter] : conf->meters) {
            if (!serve_queued_()) return false;
            if (t_.lost) break;
            if (!meter.enabled.value_or(true)) continue;
            if (mbus_is_serial_key(key)) {
                read_by_serial(key, meter);
            } else if (auto address = mbus_by_addr_key(key)) {
                read_by_address(key, *address, meter);
            } else if (invalid_warned_.insert(key).second) {
                t_.env.log("M-Bus meter has an invalid key and is never read",
                         fmt::format("channel={} meter={}", id_, key));
            }
        }
        totals_ += cycle_;
        mbus_set(t_.env, mbus_bus_status_path(id_), mbus_bus_counters_json(totals_));
        return true;
    }

    void pace_read() {
        if (first_read_) {
            first_read_ = false;
            return;
        }
        t_.port->sleep_for(200ms);
    }

    void read_by_serial(const std::string& key, const MeterConf& meter) {
        mbus_watch_meter_commands(id_, key);
        auto was = online_.find(key);
        const bool was_online = was != online_.end() && was->second;
        const int attempts = was_online ? 2 : 1;
        MbusPollTarget target;
        target.id_mask = key;
        target.primary_address = meter.primary_address;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            pace_read();
            ++cycle_.tx_count;
            auto reading = mbus_poll_meter(t_, target, timing_.response_window);
            if (t_.lost) return;  // the port failed, not the meter
            if (!reading) {
                settle_after_error(t_, reading.error());
                count_poll_error(reading.error(), cycle_);
                continue;
            }
            if (reading->serial != key) {
                ++cycle_.checksum_errors;
                continue;
            }
            ++cycle_.rx_count;
            publish(key, *reading);
            online_[key] = true;
            if (!was_online) t_.env.print(fmt::format("[mbus] channel {}: meter {} is back online\n", id_, key));
            return;
        }
        online_[key] = false;
        if (was_online) t_.env.log("M-Bus meter went offline", fmt::format("channel={} meter={}", id_, key));
        mbus_set(t_.env, mbus_meter_status_leaf_path(id_, key, "online"), false);
    }

    void read_by_address(const std::string& key, uint8_t address, const MeterConf& meter) {
        mbus_watch_meter_commands(id_, key);
        pace_read();
        ++cycle_.tx_count;
        MbusPollTarget target;
        target.primary_address = address;
        auto reading = mbus_poll_meter(t_, target, timing_.response_window);
        if (t_.lost) return;  // the port failed, not the meter
        if (!reading) {
            settle_after_error(t_, reading.error());
            count_poll_error(reading.error(), cycle_);
            mbus_set(t_.env, mbus_meter_status_leaf_path(id_, key, "online"), false);
            return;
        }
        ++cycle_.rx_count;
        const MbusReading& r = *reading;
        const std::string serial_path = mbus_meter_conf_path(id_, r.serial);
        json entry;
        if (t_.env.get(serial_path)) {
            entry = json{{"primaryAddress", address}};
        } else {
            entry = json{{"manufacturer", r.manufacturer},
                         {"medium", r.medium},
                         {"mediumCode", r.medium_code},
                         {"version", r.version},
                         {"primaryAddress", address},
                         {"name", meter.name ? *meter.name : fmt::format("{} {}", r.medium, r.serial)}};
        }
        mbus_set(t_.env, serial_path, std::move(entry));
        mbus_set(t_.env, mbus_meter_conf_path(id_, key), nullptr);
        mbus_set(t_.env, mbus_meter_status_path(id_, key), nullptr);
        last_keys_.erase(key);
        mbus_watch_meter_commands(id_, r.serial);
        publish(r.serial, r);
        t_.env.print(fmt::format("[mbus] channel {}: meter {} identified as {}, rekeyed\n", id_, key, r.serial));
        if (auto saved = save_data_file(); !saved) mbus_report_save_failure(t_.env, id_, saved.error());
    }

    void publish(const std::string& key, const MbusReading& r) {
        json obj = {{"values", r.values}, {"raw", r.raw}, {"online", true}, {"lastRead", t_.env.now_text()}};
        std::vector<std::string> current;
        for (const auto& [k, v] : r.values.items()) current.push_back(k);
        for (const auto& [k, v] : r.raw.items()) current.push_back(k);
        auto previous = last_keys_.find(key);
        if (previous != last_keys_.end()) {
            for (const auto& k : previous->second) {
                if (r.values.contains(k) || r.raw.contains(k)) continue;
                obj["values"][k] = nullptr;
                obj["raw"][k] = nullptr;
            }
        }
        mbus_set(t_.env, mbus_meter_status_path(id_, key), std::move(obj));
        last_keys_[key] = std::move(current);
    }

    std::string id_;
    MbusTransport t_;
    MbusTiming timing_;
    Duration interval_;
    std::function<bool()> serve_queued_;
    Instant next_poll_;
    MbusBusCounters& totals_;
    MbusBusCounters cycle_;
    bool first_read_ = true;
    bool settings_invalid_ = false;
    std::set<std::string> known_;
    std::map<std::string, bool> online_;
    std::map<std::string, std::vector<std::string>> last_keys_;
    std::set<std::string> invalid_warned_;
};

// The channel thread's handler: without a port it answers every job with
// "not available" and tries to open the port again after a pause (or soon
// after a job); with one it runs a Channel, until the port fails: then the
// port is closed, the failure reported and the port opened again, after
// pauses that grow from the floor while it stays away. A loss is reported
// once, whatever the attempts that follow find, and so is the return.
class ChannelDevice final : public DeviceHandler<MbusJob> {
public:
    ChannelDevice(std::string channel, ChannelConf settings, MbusRuntimeOptions options)
        : channel_(std::move(channel)),
          settings_(std::move(settings)),
          options_(std::move(options)),
          reopen_(Backoff::growing(options_.port_retry_floor, 2, reopen_longest())) {
        if (!options_.env.print) options_.env = mbus_device_env();
        if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
    }
    ~ChannelDevice() override { release(); }

    std::function<bool()> serve_queued;

    Instant now() { return running_ ? running_->now() : options_.now(); }

    void on_command(MbusJob job) override {
        if (running_ && !running_->lost()) {
            running_->run_job(job);
            return;
        }
        refuse_job(options_.env, job);
        if (!running_) retry_at_ = std::min(retry_at_, earliest_attempt());
    }
    std::optional<WorkerInstant> next_deadline() override {
        if (!running_) return retry_at_;
        // A lost port is closed in a pass of its own, never inside a cycle.
        return running_->lost() ? now() : running_->next_poll();
    }
    void on_deadline(WorkerInstant) override {
        if (!running_) open();
        else if (running_->lost()) lose_port();
        else running_->poll();
    }

    void release() {
        running_.reset();
        if (claim_) serial::release_serial_port(std::move(*claim_));
        claim_.reset();
    }

private:
    void lose_port() {
        const std::string detail = running_->lost()->text;
        release();
        const std::string message = fmt::format("Serial port {} was lost", settings_.port);
        mbus_report_channel_error(options_.env, channel_, message, detail);
        lost_ = true;
        reported_ = message;
        reopen_.reset();
        retry_at_ = now() + *reopen_.next();
    }

    // Within a loss only a failure unlike the last one reported is reported.
    void report(const std::string& message, const std::string& detail) {
        if (lost_ && message == reported_) return;
        mbus_report_channel_error(options_.env, channel_, message, detail);
        reported_ = message;
    }

    void open() {
        const DeviceEnv& env = options_.env;
        last_attempt_ = now();
        std::unique_ptr<serial::SerialLine> line;
        if (serial::trim_port_name(settings_.port).empty()) {
            report("No serial port configured", "");
        } else if (!(claim_ = serial::claim_serial_port(settings_.port))) {
            report(fmt::format("Serial port {} is in use", settings_.port), "");
        } else {
            auto opened = options_.open ? options_.open(claim_->name(), settings_.baud_rate)
                                        : open_serial(claim_->name(), settings_.baud_rate);
            if (opened) {
                line = std::move(*opened);
            } else {
                report(fmt::format("Could not open serial port {}", settings_.port), opened.error());
                serial::release_serial_port(std::move(*claim_));
                claim_.reset();
            }
        }
        if (!line) {
            retry_at_ = std::max(*last_attempt_ + (lost_ ? *reopen_.next() : options_.port_retry), earliest_attempt());
            return;
        }
        if (lost_) env.log(fmt::format("Serial port {} is open again", settings_.port), "channel=" + channel_);
        lost_ = false;
        reported_.clear();
        running_ = std::make_unique<Channel>(channel_, settings_,
                                             mbus_make_transport(std::move(line), settings_.baud_rate, env),
                                             serve_queued, totals_);
    }

    Instant earliest_attempt() {
        const Instant at = now();
        return last_attempt_ ? std::max(at, *last_attempt_ + options_.port_retry_floor) : at;
    }

    // A lost port's pauses grow up to the poll interval, so that polls resume
    // within one interval of its return, and no further than port_retry.
    std::chrono::milliseconds reopen_longest() const {
        const std::chrono::milliseconds interval = saturating_secs(settings_.poll_interval.value_or(60));
        return std::min(interval, options_.port_retry);
    }

    std::string channel_;
    ChannelConf settings_;
    MbusRuntimeOptions options_;
    Backoff reopen_;
    bool lost_ = false;         // from a loss until the port opens again
    std::string reported_;      // the last failure reported during a loss
    std::optional<Instant> last_attempt_;
    std::optional<serial::SerialPortClaim> claim_;
    MbusBusCounters totals_;  // outlives running_, which refers to it
    std::unique_ptr<Channel> running_;
    Instant retry_at_{};  // the first attempt is due at once
};

}  // namespace

class MbusChannelThread::Device {
public:
    Device(std::string channel, ChannelConf settings, MbusRuntimeOptions options)
        : name("mbus-" + channel), handler(std::move(channel), std::move(settings), std::move(options)) {}
    std::string name;
    ChannelDevice handler;
};

MbusChannelThread::MbusChannelThread(std::string channel, ChannelConf settings, MbusRuntimeOptions options)
    : device_(std::make_unique<Device>(std::move(channel), std::move(settings), std::move(options))) {
    ChannelDevice& handler = device_->handler;
    worker_ = std::make_unique<DeviceWorker<MbusJob>>(
        handler, DeviceWorker<MbusJob>::Options{.name = device_->name,
                                                .capacity = mbus_job_queue_depth,
                                                .now = [&handler] { return handler.now(); }});
    handler.serve_queued = [worker = worker_.get()] { return worker->serve_queued(); };
}

MbusChannelThread::~MbusChannelThread() { stop(); }

Status MbusChannelThread::start() { return worker_->start(); }

MbusJobSender MbusChannelThread::sender() const { return worker_->poster(); }

void MbusChannelThread::step() { worker_->step(false); }

void MbusChannelThread::stop() {
    worker_->stop();
    device_->handler.release();
}

void mbus_report_channel_error(const DeviceEnv& env, const std::string& channel, const std::string& message,
                               const std::string& detail) {
    env.log(message, std::string(trim_ascii(fmt::format("channel={} {}", channel, detail))));
    mbus_set(env, mbus_bus_status_path(channel), json{{"lastError", message}});
}

void mbus_clear_last_error(const DeviceEnv& env, const std::string& channel) {
    mbus_set(env, mbus_bus_status_path(channel), json{{"lastError", nullptr}});
}

void mbus_report_save_failure(const DeviceEnv& env, const std::string& channel, const std::string& error) {
    env.log("Failed to save M-Bus configuration \u2014 changes will be lost on restart",
            fmt::format("channel={} err={}", channel, error));
}

}  // namespace tavik::mbus

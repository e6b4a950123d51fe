#include "mbus/runtime.hpp"

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/duration.hpp"
#include "datafile/datafile.hpp"
#include "foundation/ascii.hpp"
#include "mbus/command.hpp"
#include "mbus/poll.hpp"
#include "serial/serial_port_registry.hpp"
#include "statra/store.hpp"

namespace tavik::mbus {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

void set(const std::string& path, json value) {
    (void)statra::store_set(path, std::move(value), false, statra::ChangeOrigin::metering());
}

Result<std::unique_ptr<MbusLine>, std::string> open_serial(const std::string& port, uint32_t baud) {
    serial::SerialSettings s;
    s.baud_rate = baud;
    s.data_bits = 8;
    s.stop_bits = 1;
    s.parity = serial::Parity::Even;
    s.hardware_flow_control = false;
    auto opened = serial::SerialPort::open(port, s);
    if (!opened) return Err{opened.error().text};
    return mbus_serial_line(std::move(*opened));
}

// Answers a job that arrived while the port could not be opened.
void refuse_job(const MbusJob& job) {
    console_out(fmt::format("[mbus] channel {}: {} ignored \u2014 serial port not available\n", job.channel,
                            mbus_job_kind_name(job)));
    constexpr const char* kText = "Serial port is not available";
    switch (job.kind) {
        case MbusJob::Kind::Scan:
        case MbusJob::Kind::ScanPrimary:
            set(mbus_scan_path(job.channel, "command"), nullptr);
            set(mbus_scan_path(job.channel, "state"), "error");
            set(mbus_scan_path(job.channel, "error"), kText);
            break;
        case MbusJob::Kind::Command:
            set(mbus_meter_status_leaf_path(job.channel, job.meter, "command"), nullptr);
            mbus_set_command_result(job.channel, job.meter, "error", std::nullopt, kText);
            break;
        case MbusJob::Kind::SetAddress:
            set(mbus_meter_status_leaf_path(job.channel, job.meter, "setAddress"), nullptr);
            mbus_set_command_result(job.channel, job.meter, "error", std::nullopt, kText);
            break;
    }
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

// Everything a running channel keeps between cycles; owned by its thread.
class Channel {
public:
    Channel(std::string id, const ChannelConf& start, MbusTransport transport, MbusJobReceiver& jobs)
        : id_(std::move(id)),
          t_(std::move(transport)),
          timing_(mbus_timing(start.baud_rate, start.response_timeout)),
          interval_(saturating_secs(start.poll_interval.value_or(60))),
          jobs_(jobs) {
        t_.wire_log = start.wire_log.value_or(false);
    }

    void run() {
        mbus_clear_last_error(id_);
        Instant next_poll = t_.port->now();
        for (;;) {
            auto outcome = jobs_.receive_until(SteadyClock::now() + std::max<Duration>(next_poll - t_.port->now(),
                                                                                         Duration::zero()));
            if (std::holds_alternative<MbusJobReceiver::Closed>(outcome)) return;
            if (auto* job = std::get_if<MbusJob>(&outcome)) {
                mbus_run_job(*job, t_, timing_);
                if (job->kind == MbusJob::Kind::Scan || job->kind == MbusJob::Kind::ScanPrimary)
                    next_poll = t_.port->now();
                continue;
            }
            if (t_.port->now() < next_poll) continue;
            if (!poll_cycle()) return;
            next_poll = t_.port->now() + interval_;
        }
    }

private:
    // False when the job queue closed during the cycle.
    bool poll_cycle() {
        auto value = statra::store_get(fmt::format("/mbus/conf/{}", id_));
        if (!value) return true;
        auto conf = mbus_channel_conf_from_value(*value);
        if (!conf) {
            mbus_report_channel_error(id_, "Configuration is invalid \u2014 polling is paused until it is fixed",
                                      conf.error());
            settings_invalid_ = true;
            return true;
        }
        if (settings_invalid_) {
            mbus_clear_last_error(id_);
            settings_invalid_ = false;
        }
        if (!conf->enabled.value_or(true)) return true;
        t_.wire_log = conf->wire_log.value_or(false);

        for (const auto& key : known_) {
            if (conf->meters.count(key)) continue;
            set(mbus_meter_status_path(id_, key), nullptr);
            last_keys_.erase(key);
            online_.erase(key);
        }
        known_.clear();
        for (const auto& [key, unused] : conf->meters) known_.insert(key);

        cycle_ = {};
        first_read_ = true;
        for (const auto& [key, meter] : conf->meters) {
            for (;;) {
                auto outcome = jobs_.try_receive();
                if (std::holds_alternative<MbusJobReceiver::Closed>(outcome)) return false;
                auto* job = std::get_if<MbusJob>(&outcome);
                if (!job) break;
                mbus_run_job(*job, t_, timing_);
            }
            if (!meter.enabled.value_or(true)) continue;
            if (mbus_is_serial_key(key)) {
                read_by_serial(key, meter);
            } else if (auto address = mbus_by_addr_key(key)) {
                read_by_address(key, *address, meter);
            } else if (invalid_warned_.insert(key).second) {
                mbus_log("M-Bus meter has an invalid key and is never read",
                         fmt::format("channel={} meter={}", id_, key));
            }
        }
        totals_ += cycle_;
        set(mbus_bus_status_path(id_), mbus_bus_counters_json(totals_));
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
            if (!was_online) console_out(fmt::format("[mbus] channel {}: meter {} is back online\n", id_, key));
            return;
        }
        online_[key] = false;
        if (was_online) mbus_log("M-Bus meter went offline", fmt::format("channel={} meter={}", id_, key));
        set(mbus_meter_status_leaf_path(id_, key, "online"), false);
    }

    void read_by_address(const std::string& key, uint8_t address, const MeterConf& meter) {
        mbus_watch_meter_commands(id_, key);
        pace_read();
        ++cycle_.tx_count;
        MbusPollTarget target;
        target.primary_address = address;
        auto reading = mbus_poll_meter(t_, target, timing_.response_window);
        if (!reading) {
            settle_after_error(t_, reading.error());
            count_poll_error(reading.error(), cycle_);
            set(mbus_meter_status_leaf_path(id_, key, "online"), false);
            return;
        }
        ++cycle_.rx_count;
        const MbusReading& r = *reading;
        const std::string serial_path = mbus_meter_conf_path(id_, r.serial);
        json entry;
        if (statra::store_get(serial_path)) {
            entry = json{{"primaryAddress", address}};
        } else {
            entry = json{{"manufacturer", r.manufacturer},
                         {"medium", r.medium},
                         {"mediumCode", r.medium_code},
                         {"version", r.version},
                         {"primaryAddress", address},
                         {"name", meter.name ? *meter.name : fmt::format("{} {}", r.medium, r.serial)}};
        }
        set(serial_path, std::move(entry));
        set(mbus_meter_conf_path(id_, key), nullptr);
        set(mbus_meter_status_path(id_, key), nullptr);
        last_keys_.erase(key);
        mbus_watch_meter_commands(id_, r.serial);
        publish(r.serial, r);
        console_out(fmt::format("[mbus] channel {}: meter {} identified as {}, rekeyed\n", id_, key, r.serial));
        if (auto saved = save_data_file(); !saved) mbus_report_save_failure(id_, saved.error());
    }

    void publish(const std::string& key, const MbusReading& r) {
        json obj = {{"values", r.values}, {"raw", r.raw}, {"online", true}, {"lastRead", now_rfc3339()}};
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
        set(mbus_meter_status_path(id_, key), std::move(obj));
        last_keys_[key] = std::move(current);
    }

    std::string id_;
    MbusTransport t_;
    MbusTiming timing_;
    Duration interval_;
    MbusJobReceiver& jobs_;
    MbusBusCounters totals_;
    MbusBusCounters cycle_;
    bool first_read_ = true;
    bool settings_invalid_ = false;
    std::set<std::string> known_;
    std::map<std::string, bool> online_;
    std::map<std::string, std::vector<std::string>> last_keys_;
    std::set<std::string> invalid_warned_;
};

}  // namespace

void mbus_report_channel_error(const std::string& channel, const std::string& message, const std::string& detail) {
    mbus_log(message, std::string(trim_ascii(fmt::format("channel={} {}", channel, detail))));
    set(mbus_bus_status_path(channel), json{{"lastError", message}});
}

void mbus_clear_last_error(const std::string& channel) {
    set(mbus_bus_status_path(channel), json{{"lastError", nullptr}});
}

void mbus_report_save_failure(const std::string& channel, const std::string& error) {
    mbus_log("Failed to save M-Bus configuration \u2014 changes will be lost on restart",
             fmt::format("channel={} err={}", channel, error));
}

void mbus_channel_thread(const std::string& channel, ChannelConf settings, MbusJobReceiver jobs) {
    mbus_runtime(channel, std::move(settings), jobs);
}

void mbus_runtime(const std::string& channel, ChannelConf settings, MbusJobReceiver& jobs,
                  const MbusRuntimeOptions& options) {
    for (;;) {
        std::optional<serial::SerialPortClaim> claim;
        std::unique_ptr<MbusLine> line;
        if (serial::trim_port_name(settings.port).empty()) {
            mbus_report_channel_error(channel, "No serial port configured", "");
        } else if (!(claim = serial::claim_serial_port(settings.port))) {
            mbus_report_channel_error(channel, fmt::format("Serial port {} is in use", settings.port), "");
        } else {
            auto opened = options.open ? options.open(claim->name(), settings.baud_rate)
                                       : open_serial(claim->name(), settings.baud_rate);
            if (opened) {
                line = std::move(*opened);
            } else {
                mbus_report_channel_error(channel, fmt::format("Could not open serial port {}", settings.port),
                                          opened.error());
                serial::release_serial_port(std::move(*claim));
                claim.reset();
            }
        }

        if (line) {
            {
                Channel running(channel, settings, mbus_make_transport(std::move(line), settings.baud_rate), jobs);
                running.run();
            }
            serial::release_serial_port(std::move(*claim));
            return;
        }

        auto outcome = jobs.receive_until(SteadyClock::now() + options.port_retry);
        if (std::holds_alternative<MbusJobReceiver::Closed>(outcome)) return;
        if (auto* job = std::get_if<MbusJob>(&outcome)) refuse_job(*job);
    }
}

}  // namespace tavik::mbus

#include "wmbus/channel.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/duration.hpp"
#include "foundation/ascii.hpp"
#include "loggers/logger.hpp"
#include "serial/serial_port_registry.hpp"
#include "statra/store.hpp"
#include "wmbus/runtime.hpp"

namespace tavik::wmbus {

namespace {

using nlohmann::json;

void log_mbus(std::string message, std::string detail) {
    global_logger()->log(LogRecord::make(LogSource::Mbus, std::move(message)).with_detail(std::move(detail)));
}

Result<std::unique_ptr<serial::SerialLine>, std::string> open_serial(const std::string& port, uint32_t baud, bool cts) {
    serial::SerialSettings settings;
    settings.baud_rate = baud;
    settings.hardware_flow_control = cts;
    auto opened = serial::SerialPort::open(port, settings);
    if (!opened) return Err{opened.error().text};
    return radio_serial_line(std::move(*opened));
}

constexpr const char* kModeHint = "use one of S1, S2, T1, T2, C1, C2, T1+C1, T2+C1";

}  // namespace

void wmbus_radio_error(const DeviceEnv& env, const std::string& channel, const std::string& message,
                       const std::string& detail) {
    const std::string d = fmt::format("channel={} {}", channel, detail);
    env.log(fmt::format("Wireless M-Bus: {}", message), std::string(trim_blanks(d)));
    env.set(wmbus_radio_status_path(channel), json{{"state", "error"}, {"lastError", message}}, false);
}

std::chrono::seconds wmbus_offline_after(const ChannelConf& conf) {
    return saturating_secs(std::max<uint64_t>(conf.offline_after.value_or(kDefaultOfflineAfter), 1));
}

namespace {

// The channel thread's handler. Without a module it waits for the next
// attempt; with one it reads when the port is readable and runs the stray
// byte and housekeeping deadlines.
class ChannelDevice final : public DeviceHandler<std::monostate> {
public:
    ChannelDevice(ChannelConf conf, std::string channel, WmbusChannelOptions options)
        : conf_(std::move(conf)), options_(std::move(options)) {
        state_.channel = std::move(channel);
        state_.offline_after = wmbus_offline_after(conf_);
        state_.wire_log = conf_.wire_log.value_or(false);
        state_.env = options_.env.print ? options_.env : wmbus_device_env();
        if (!options_.open) options_.open = open_serial;
    }
    ~ChannelDevice() override { release(); }

    Instant now() { return handle_.line ? handle_.line->now() : std::chrono::steady_clock::now(); }

    void on_command(std::monostate) override {}
    int descriptor() override { return handle_.line ? handle_.line->descriptor() : -1; }
    void on_readable() override {
        if (auto lost = wmbus_read_available(state_, handle_, Millis{0})) close(*lost);
    }
    std::optional<WorkerInstant> next_deadline() override {
        if (!handle_.line) return retry_at_;
        // A line without a descriptor is read at every pass, waiting in the read.
        if (handle_.line->descriptor() < 0) return handle_.line->now();
        return wmbus_next_deadline(state_, handle_);
    }
    void on_deadline(WorkerInstant) override {
        if (!handle_.line) {
            wmbus_mark_offline(state_);
            attempt();
            return;
        }
        const Instant due = wmbus_next_deadline(state_, handle_);
        const Instant now = handle_.line->now();
        if (due <= now) {
            if (auto lost = wmbus_on_deadline(state_, handle_)) close(*lost);
        } else if (handle_.line->descriptor() < 0) {
            if (auto lost = wmbus_read_available(state_, handle_, std::chrono::ceil<Millis>(due - now))) close(*lost);
        }
    }

    void release() {
        handle_.line.reset();
        if (claim_) serial::release_serial_port(std::move(*claim_));
        claim_.reset();
    }

private:
    void error(const std::string& message, const std::string& detail) {
        wmbus_radio_error(state_.env, state_.channel, message, detail);
    }

    void attempt() {
        retry_at_ = std::chrono::steady_clock::now() + options_.retry_pause;
        const std::string& channel = state_.channel;
        const std::string configured_mode = conf_.mode.value_or(kDefaultMode);
        const auto mode = radio_mode_by_name(configured_mode);
        if (!mode) {
            error(fmt::format("Unknown radio mode \"{}\"", configured_mode), kModeHint);
            return;
        }
        const std::string port = conf_.port.value_or("");
        if (trim_ascii(port).empty()) {
            error("No serial port configured", "");
            return;
        }
        claim_ = serial::claim_serial_port(port);
        if (!claim_) {
            error(fmt::format("Serial port {} is in use", port), "");
            return;
        }
        auto line = options_.open(port, conf_.baud_rate.value_or(kDefaultBaud), conf_.cts.value_or(false));
        if (!line) {
            error(fmt::format("Could not open serial port {}", port),
                  RadioError{RadioError::Kind::Serial, line.error()}.text());
            release();
            return;
        }
        handle_ = RadioHandle{};
        handle_.line = std::move(*line);
        handle_.last_rx = handle_.line->now();
        json module = nullptr;
        if (conf_.configure_module.value_or(true)) {
            auto text = rc1180_setup(handle_, *mode, conf_.cts.value_or(false), may_write_,
                                     [&](const std::string& l) { state_.env.print(l); });
            if (!text) {
                if (text.error().settings_failure()) {
                    may_write_ = false;
                    error(fmt::format("The radio module did not keep its settings — it may not support mode {}",
                                      mode->name),
                          text.error().text());
                } else {
                    error("The radio module does not answer — check the port and its speed", text.error().text());
                }
                release();
                retry_at_ = std::chrono::steady_clock::now() + options_.retry_pause;
                return;
            }
            module = *text;
        }
        state_.env.print(fmt::format("[wmbus] channel {}: listening on {}, mode {}\n", channel, port, mode->name));
        state_.env.set(wmbus_radio_status_path(channel),
                       json{{"module", module}, {"mode", mode->name}, {"state", "listening"}, {"lastError", nullptr}},
                       false);
        wmbus_listen_start(state_, handle_);
    }

    void close(const RadioError& lost) {
        error("Lost the connection to the radio module", lost.text());
        release();
        retry_at_ = std::chrono::steady_clock::now() + options_.retry_pause;
    }

    ChannelConf conf_;
    WmbusChannelOptions options_;
    WmbusChannelState state_;
    RadioHandle handle_;
    std::optional<serial::SerialPortClaim> claim_;
    bool may_write_ = true;
    Instant retry_at_{};  // the first attempt is due at once
};

}  // namespace

class WmbusChannelThread::Device {
public:
    Device(ChannelConf conf, std::string channel, WmbusChannelOptions options)
        : name("wmbus-" + channel), handler(std::move(conf), std::move(channel), std::move(options)) {}
    std::string name;
    ChannelDevice handler;
};

WmbusChannelThread::WmbusChannelThread(ChannelConf conf, std::string channel, WmbusChannelOptions options)
    : device_(std::make_unique<Device>(std::move(conf), std::move(channel), std::move(options))) {
    ChannelDevice& handler = device_->handler;
    worker_ = std::make_unique<DeviceWorker<std::monostate>>(
        handler, DeviceWorker<std::monostate>::Options{.name = device_->name,
                                                       .capacity = 1,
                                                       .now = [&handler] { return handler.now(); }});
}

WmbusChannelThread::~WmbusChannelThread() { stop(); }

Status WmbusChannelThread::start() { return worker_->start(); }

void WmbusChannelThread::stop() {
    worker_->stop();
    device_->handler.release();
}

Status wmbus_start() {
    std::size_t started = 0;
    auto conf = statra::store_get("/wmbus/conf");
    if (conf && conf->is_object()) {
        for (const auto& [channel, value] : conf->items()) {
            auto settings = tavik::json::from_value<ChannelConf>(value);
            if (!settings) {
                log_mbus("Failed to parse wireless M-Bus channel configuration",
                         fmt::format("channel={} err={}", channel, settings.error()));
                continue;
            }
            if (!settings->enabled.value_or(true)) continue;
            auto thread = std::make_unique<WmbusChannelThread>(std::move(*settings), channel);
            if (const Status begun = thread->start(); !begun) {
                log_mbus("Failed to start wireless M-Bus channel thread",
                         fmt::format("channel={} err={}", channel, begun.error()));
                continue;
            }
            ++started;
            // The channels' threads run for the life of the process.
            static auto* running = new std::vector<std::unique_ptr<WmbusChannelThread>>;
            running->push_back(std::move(thread));
        }
    }
    console_out(fmt::format("[wmbus] {} channel(s) started\n", started));
    return {};
}

}  // namespace tavik::wmbus

#include "wmbus/mod.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/duration.hpp"
#include "common/panic.hpp"
#include "common/thread.hpp"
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

Result<std::unique_ptr<RadioLine>, std::string> open_serial(const std::string& port, uint32_t baud, bool cts) {
    serial::SerialSettings settings;
    settings.baud_rate = baud;
    settings.hardware_flow_control = cts;
    auto opened = serial::SerialPort::open(port, settings);
    if (!opened) return Err{opened.error().text};
    return radio_serial_line(std::move(*opened));
}

constexpr const char* kModeHint = "use one of S1, S2, T1, T2, C1, C2, T1+C1, T2+C1";

}  // namespace

void wmbus_radio_error(const std::string& channel, const std::string& message, const std::string& detail) {
    const std::string d = fmt::format("channel={} {}", channel, detail);
    log_mbus(fmt::format("Wireless M-Bus: {}", message), std::string(trim_blanks(d)));
    (void)statra::store_set(wmbus_radio_status_path(channel), json{{"state", "error"}, {"lastError", message}}, false,
                            statra::ChangeOrigin::metering());
}

std::chrono::seconds wmbus_offline_after(const ChannelConf& conf) {
    return saturating_secs(std::max<uint64_t>(conf.offline_after.value_or(kDefaultOfflineAfter), 1));
}

void wmbus_channel_thread(ChannelConf conf, const std::string& channel, const WmbusChannelOptions& options) {
    WmbusChannelState state;
    state.channel = channel;
    state.offline_after = wmbus_offline_after(conf);
    state.wire_log = conf.wire_log.value_or(false);
    state.env = WmbusEnv::program();
    wmbus_mark_offline(state);
    bool may_write = true;
    const auto open = options.open ? options.open : open_serial;

    for (;;) {
        [&] {
            const std::string configured_mode = conf.mode.value_or(kDefaultMode);
            const auto mode = radio_mode_by_name(configured_mode);
            if (!mode) {
                wmbus_radio_error(channel, fmt::format("Unknown radio mode \"{}\"", configured_mode), kModeHint);
                return;
            }
            const std::string port = conf.port.value_or("");
            if (trim_ascii(port).empty()) {
                wmbus_radio_error(channel, "No serial port configured", "");
                return;
            }
            auto claimed = serial::claim_serial_port(port);
            if (!claimed) {
                wmbus_radio_error(channel, fmt::format("Serial port {} is in use", port), "");
                return;
            }
            auto line = open(port, conf.baud_rate.value_or(kDefaultBaud), conf.cts.value_or(false));
            if (!line) {
                wmbus_radio_error(channel, fmt::format("Could not open serial port {}", port),
                                  RadioError{RadioError::Kind::Serial, line.error()}.text());
                serial::release_serial_port(std::move(*claimed));
                return;
            }
            RadioHandle handle;
            handle.line = std::move(*line);
            handle.last_rx = handle.line->now();
            json module = nullptr;
            if (conf.configure_module.value_or(true)) {
                auto text = rc1180_setup(handle, *mode, conf.cts.value_or(false), may_write,
                                         [&](const std::string& l) { state.env.print(l); });
                if (!text) {
                    if (text.error().settings_failure()) {
                        may_write = false;
                        wmbus_radio_error(
                            channel,
                            fmt::format("The radio module did not keep its settings — it may not support mode {}",
                                        mode->name),
                            text.error().text());
                    } else {
                        wmbus_radio_error(channel, "The radio module does not answer — check the port and its speed",
                                          text.error().text());
                    }
                    handle.line.reset();
                    serial::release_serial_port(std::move(*claimed));
                    return;
                }
                module = *text;
            }
            state.env.print(fmt::format("[wmbus] channel {}: listening on {}, mode {}\n", channel, port, mode->name));
            state.env.set(wmbus_radio_status_path(channel),
                          json{{"module", module}, {"mode", mode->name}, {"state", "listening"}, {"lastError", nullptr}});
            const RadioError lost = wmbus_receive_loop(state, handle);
            wmbus_radio_error(channel, "Lost the connection to the radio module", lost.text());
            handle.line.reset();
            serial::release_serial_port(std::move(*claimed));
        }();
        std::this_thread::sleep_for(options.retry_pause);
        wmbus_mark_offline(state);
    }
}

void start_wmbus_channels() {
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
            try {
                std::thread thread([channel = channel, settings = std::move(*settings)]() mutable {
                    set_thread_name("wmbus-" + channel);
                    run_guarded([&] { wmbus_channel_thread(std::move(settings), channel); });
                });
                thread.detach();
                ++started;
            } catch (const std::system_error& e) {
                log_mbus("Failed to start wireless M-Bus channel thread",
                         fmt::format("channel={} err={}", channel, e.what()));
            }
        }
    }
    console_out(fmt::format("[wmbus] {} channel(s) started\n", started));
}

}  // namespace tavik::wmbus

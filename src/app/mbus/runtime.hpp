#pragma once
// The thread of one wired M-Bus channel. It owns the channel's serial port and
// transport and is the only code that talks on that line: it serves the jobs
// of its queue, reads every configured meter once per poll cycle, publishes
// readings under "/mbus/status/<channel>/meters", keeps the line counters and
// rekeys meters known only by their primary address. It never waits for
// anything but its job queue, its pacing sleeps and the line.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "mbus/job.hpp"
#include "mbus/mod.hpp"
#include "mbus/transport.hpp"

namespace tavik::mbus {

struct MbusRuntimeOptions {
    // Pause between attempts to open an unavailable port.
    std::chrono::milliseconds port_retry{30'000};
    // Opens the line; empty: the serial port at the baud rate, 8E1, no flow control.
    std::function<Result<std::unique_ptr<MbusLine>, std::string>(const std::string& port, uint32_t baud)> open;
};

void mbus_channel_thread(const std::string& channel, ChannelConf settings, MbusJobReceiver jobs);
void mbus_runtime(const std::string& channel, ChannelConf settings, MbusJobReceiver& jobs,
                  const MbusRuntimeOptions& options = {});

void mbus_report_channel_error(const std::string& channel, const std::string& message, const std::string& detail);
void mbus_clear_last_error(const std::string& channel);
void mbus_report_save_failure(const std::string& channel, const std::string& error);

}  // namespace tavik::mbus

#pragma once
// The thread of one wired M-Bus channel ("mbus-<channel>", a device worker).
// It owns the channel's serial port and transport and is the only code that
// talks on that line: it serves the jobs of its queue, reads every configured
// meter once per poll cycle, publishes readings under
// "/mbus/status/<channel>/meters", keeps the line counters and rekeys meters
// known only by their primary address. It sleeps until a job arrives or the
// next poll cycle (or, without a port, the next attempt to open it) is due;
// within a cycle it serves the queued jobs between meters. A port that fails
// (unplugged, hung up) is closed, reported and opened again like one that
// could not be opened. It never waits for anything but its queue, its pacing
// sleeps and the line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/device_env.hpp"
#include "mbus/job.hpp"
#include "mbus/mod.hpp"
#include "mbus/transport.hpp"

namespace tavik::mbus {

struct MbusRuntimeOptions {
    // Pause between attempts to open an unavailable port, and after a port fails.
    std::chrono::milliseconds port_retry{30'000};
    // Opens the line; empty: the serial port at the baud rate, 8E1, no flow control.
    std::function<Result<std::unique_ptr<serial::SerialLine>, std::string>(const std::string& port, uint32_t baud)>
        open;
    // Empty (no print): the program's (mbus_device_env).
    DeviceEnv env;
};

class MbusChannelThread {
public:
    MbusChannelThread(std::string channel, ChannelConf settings, MbusRuntimeOptions options = {});
    // Stops the thread and releases the port.
    ~MbusChannelThread();
    MbusChannelThread(const MbusChannelThread&) = delete;
    MbusChannelThread& operator=(const MbusChannelThread&) = delete;

    // The error text of the system when the thread cannot be created.
    Status start();
    MbusJobSender sender() const;
    // Ends the thread after its current job or meter (queued jobs are
    // dropped) and releases the port.
    void stop();
    // Passes the thread has made (each wake is one).
    std::uint64_t wakes() const { return worker_->passes(); }

private:
    class Device;
    std::unique_ptr<Device> device_;
    std::unique_ptr<DeviceWorker<MbusJob>> worker_;
};

void mbus_report_channel_error(const DeviceEnv& env, const std::string& channel, const std::string& message,
                               const std::string& detail);
void mbus_clear_last_error(const DeviceEnv& env, const std::string& channel);
void mbus_report_save_failure(const DeviceEnv& env, const std::string& channel, const std::string& error);

}  // namespace tavik::mbus

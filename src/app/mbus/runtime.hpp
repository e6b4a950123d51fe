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
// could not be opened, but sooner: see MbusRuntimeOptions. It never waits for
// anything but its queue, its pacing sleeps and the line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/device_env.hpp"
#include "mbus/job.hpp"
#include "mbus/channels.hpp"
#include "mbus/transport.hpp"

namespace tavik::mbus {

// No two attempts to open a channel's port come closer than this, whatever
// asks for them: a lost port's retries, a job, a poll interval of 0.
inline constexpr std::chrono::milliseconds mbus_port_retry_floor{1'000};

struct MbusRuntimeOptions {
    // Pause between attempts to open a port that has not opened yet; the
    // longest pause between attempts to open a lost port.
    std::chrono::milliseconds port_retry{30'000};
    // The first pause after a port was lost. The pauses double while the port
    // stays away, up to the poll interval (never below this floor nor above
    // port_retry), so polls resume within max(floor, min(poll interval,
    // port_retry)) of the port's return. Also the shortest time between two
    // attempts to open the port.
    std::chrono::milliseconds port_retry_floor = mbus_port_retry_floor;
    // Opens the line; empty: the serial port at the baud rate, 8E1, no flow control.
    std::function<Result<std::unique_ptr<serial::SerialLine>, std::string>(const std::string& port, uint32_t baud)>
        open;
    // Empty (no print): the program's (mbus_device_env).
    DeviceEnv env;
    // The clock while no port is open; empty: the steady clock. An open port
    // runs on its line's clock.
    std::function<Instant()> now;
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
    // One pass of a thread that was not started: tests drive it on their own clock.
    void step();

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

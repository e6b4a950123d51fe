#pragma once
// Client of the outside watchdog daemon: one registration datagram, then a
// keep-alive datagram every period, over the daemon's Unix datagram socket.
#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.hpp"

namespace tavik {

inline constexpr const char* kWatchdogClientName = "tavik-app";
inline constexpr unsigned kWatchdogTimeoutSecs = 120;
inline constexpr std::chrono::milliseconds kWatchdogPeriod{30'000};
inline constexpr const char* kWatchdogSocket = "/var/run/watchdogd.sock";  // through sys_path

// Sends one datagram on a fresh unbound socket: "tavik-app 120" when
// registering, else "tavik-app". Never blocks: a daemon whose queue is full
// is a send failure like any other. Gives the OS error text on failure.
Status watchdog_send(bool register_client);

// Whether the program can serve; asked once a period, on the executor, and
// must not block. Empty: it always can.
using ServingCheck = std::function<bool()>;

// Starts the long-lived task on the executor: registers at once (again after
// every period until one registration succeeded), then sends a keep-alive
// after every period in which `serving` says the program can serve; a period
// in which it cannot sends nothing and prints one line, so the daemon restarts
// a program that is alive but no longer serves. Failures are printed and
// never end the task, so the start itself does not fail. The period is a
// parameter so tests need not wait 30 s.
Status watchdog_start(const boost::asio::any_io_executor& executor,
                      std::chrono::milliseconds period = kWatchdogPeriod, ServingCheck serving = {});

}  // namespace tavik

#pragma once
// The network and system status: interfaces from "busybox ifconfig", memory,
// load and the default route from the kernel's files, written under
// "/net/status" and "/system/status" once a minute.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tavik::net_status {

inline constexpr std::chrono::milliseconds kStatusPeriod{60'000};

struct InterfaceStatus {
    std::string name;
    bool up = false;
    std::optional<std::uint32_t> mtu;
    std::optional<std::string> mac;
    std::optional<std::string> addr;
    std::optional<std::string> mask;
    std::optional<std::string> broadcast;
    std::optional<std::uint64_t> rx_bytes;
    std::optional<std::uint64_t> tx_bytes;
};

std::optional<std::uint32_t> parse_mtu(std::string_view text);
// Interfaces by name; a later block of one name replaces an earlier one.
std::map<std::string, InterfaceStatus> parse_ifconfig(std::string_view output);
nlohmann::json interface_json(const InterfaceStatus& status);
nlohmann::json parse_meminfo(std::string_view text);
nlohmann::json parse_loadavg(std::string_view text);
// {"iface", "gateway"} of the first default route; nothing without one.
std::optional<nlohmann::json> parse_default_route(std::string_view text);

// Where a pass writes its values (the model in the program).
using StatusSink = std::function<void(const std::string& path, nlohmann::json value)>;
void write_to_model(const std::string& path, nlohmann::json value);

// One pass; the failure text ("ifconfig_failed: {}", "ifconfig_failed") when
// the interface list could not be had, in which case nothing else is read.
Status collect_system_status(const StatusSink& sink = write_to_model);

// kStatusPeriod, or TAVIK_NET_STATUS_PERIOD_MS when set (tests).
std::chrono::milliseconds status_period();

// Runs blocking work off the async workers (the runtime's blocking pool).
using BlockingSubmit = std::function<void(std::function<void()>)>;

// Starts the long-lived task: a pass at once, then one `period` after the
// end of each pass; a failed pass is printed and the task goes on, so the
// start itself does not fail. The passes run through `submit`, the waits on
// the executor's timer.
Status net_status_start(const boost::asio::any_io_executor& executor, BlockingSubmit submit,
                        std::chrono::milliseconds period = status_period());

}  // namespace tavik::net_status

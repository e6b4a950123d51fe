#pragma once
// POST "/tavik/ping": one run of the system's ping against a checked target,
// answered with what the program printed.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "json/record.hpp"
#include "process/process.hpp"

namespace tavik::ping {

inline constexpr std::chrono::milliseconds kPingTimeLimit{5000};

struct PingRequest {
    std::string target;
};
constexpr auto json_record(const PingRequest*) {
    return json::record("PingRequest", json::field<&PingRequest::target>("target"));
}

// An IPv4 or IPv6 address, or a name of ASCII letters, digits, "-" and "."
// that does not begin with "-": never anything a program could take for an
// option, never white space.
bool valid_ping_target(std::string_view target);

// Runs program [first] args... with output collected, for at most 5 s. The
// start failure's OS text, or "ping timed out".
Result<ProgramOutput> run_with_time_limit(const std::string& program, const std::optional<std::string>& first,
                                          const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit = kPingTimeLimit);

// "busybox ping -c 4 -W 1 target": {target, success, stdout, stderr}, or the
// error text "ping_failed: {}".
Result<nlohmann::json> run_ping(const std::string& target);

}  // namespace tavik::ping

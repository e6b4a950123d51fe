#pragma once
// What the modem parts take from their surroundings: the model, the console, the
// wall clock and the timings. Production uses the defaults; tests shorten the
// timings and record the writes and lines.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "modem/port.hpp"
#include "statra/value.hpp"

namespace tavik::modem {

using namespace std::chrono_literals;

struct ModemTimings {
    Duration command = 500ms;
    Duration sim_query = 5s;
    Duration listing = 5s;  // the stored-message listing at session start
    Duration poll = 60s;
    Duration reconnect = 30s;
    Duration prompt = 10s;
    Duration sms_response = 120s;
    std::array<Duration, 3> sms_retry{30s, 60s, 300s};
};

struct ModemEnv {
    // A model set with origin System; the result is ignored.
    std::function<void(const std::string& path, statra::Value value, bool force)> set;
    std::function<void(std::string_view line)> print;  // standard output
    std::function<uint64_t()> now_secs;
    ModemTimings timings;

    // The model, the console and the wall clock of the process.
    static ModemEnv production();
};

inline constexpr const char* kModemPath = "/net/status/modem";
inline constexpr const char* kSmsOutgoingPath = "/net/status/modem/smsOutgoing";
inline constexpr const char* kSmsIncomingPath = "/net/status/modem/smsIncoming";

}  // namespace tavik::modem

#pragma once
// What the modem parts take from their surroundings: the device environment
// (model, console, wall clock) and, beside it, the timings. Production uses the
// defaults; tests shorten the timings and record the writes and lines.
#include <array>
#include <chrono>

#include "common/device_env.hpp"
#include "modem/port.hpp"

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

inline constexpr const char* kModemPath = "/net/status/modem";
inline constexpr const char* kSmsOutgoingPath = "/net/status/modem/smsOutgoing";
inline constexpr const char* kSmsIncomingPath = "/net/status/modem/smsIncoming";

}  // namespace tavik::modem

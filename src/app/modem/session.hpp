#pragma once
// The modem supervisor: sessions one after another, each owning the AT port
// from opening to its first failure, and a 30 s pause between them.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "modem/env.hpp"
#include "modem/port.hpp"
#include "modem/sms.hpp"

namespace tavik::modem {

struct ModemIdentity {
    std::string brand;
    std::string model;
    std::string firmware;
    std::string imei;
    std::string sim_status;
    bool sim_ready = false;
    std::optional<std::string> iccid;
    std::optional<std::string> imsi;
};

// Link mark lent to every session: nothing reported yet, connected, outage reported.
enum LinkState : uint8_t { kLinkUnknown = 0, kLinkConnected = 1, kLinkOutage = 2 };

// One session; returns only when it ends, with the reason. Outgoing messages
// waiting for another attempt stay in `queue` for the next session.
ModemError modem_session(SmsChannel& channel, std::deque<QueuedSms>& queue, uint8_t& link_state,
                         const ModemEnv& env);

// Runs sessions in the calling thread until `keep_going` says no (checked after
// each session and its report).
void run_modem_supervisor(SmsChannel& channel, const ModemEnv& env, const std::function<bool()>& keep_going);

// Starts the supervisor on its own thread "modem" and subscribes the outgoing
// message callback (once per process). Never stops.
Status modem_start();

}  // namespace tavik::modem

#pragma once
// The modem supervisor: sessions one after another, each owning the AT port
// from opening to its first failure, and a 30 s pause between them.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "foundation/device_worker.hpp"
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

// Link mark kept across sessions: nothing reported yet, connected, outage reported.
enum LinkState : uint8_t { kLinkUnknown = 0, kLinkConnected = 1, kLinkOutage = 2 };

struct ModemSupervisorOptions {
    ModemTimings timings;
    // Where a finished message gives back the room it was admitted with (none
    // for requests posted straight to the worker).
    std::shared_ptr<SmsBacklog> backlog;
    // Opens the AT port; empty: open_modem_port.
    std::function<Result<ModemPort, ModemError>()> open;
};

// The handler of the device worker "modem". Its thread owns the AT port (one
// session at a time), the outgoing messages waiting for their attempt (they
// outlive a session) and the link mark. It sleeps until the port has a line,
// a message request is posted, or the next deadline: the status poll, a
// message's retry, or the next session after a failure. It may call the model
// (through the device environment) and the console; it waits for nothing but
// the modem's answers, each within its command's time limit.
class ModemSupervisor final : public DeviceHandler<SmsRequest> {
public:
    // Every deadline (the status poll, a message's retry, the next session) is
    // an instant of env.now, the clock its worker must wait on too.
    ModemSupervisor(DeviceEnv env, ModemSupervisorOptions options = {});
    ~ModemSupervisor() override;

    void on_command(SmsRequest request) override;
    int descriptor() override;
    void on_readable() override;
    std::optional<WorkerInstant> next_deadline() override;
    void on_deadline(WorkerInstant now) override;

private:
    struct Session;
    // Opens the port and sets the modem up; a failure ends the session.
    void begin_session();
    void end_session(const ModemError& error);
    // Takes a posted request into the outgoing queue.
    void accept(SmsRequest request);
    // Handles the lines the port holds, each followed by serve().
    void take_lines();
    // What is due: the status poll, a message attempt, a hang-up, stored
    // messages announced. False when the session ended.
    bool serve();

    DeviceEnv env_;
    ModemTimings timings_;
    std::shared_ptr<SmsBacklog> backlog_;
    std::function<Result<ModemPort, ModemError>()> open_;
    uint8_t link_state_ = kLinkUnknown;
    std::deque<QueuedSms> queue_;
    // Posted while no session was ready: taken by the next one.
    std::deque<SmsRequest> arrived_;
    std::unique_ptr<Session> live_;
    Clock::time_point reconnect_at_{};  // the first session at once (env.now's clock)
};

// Starts the worker "modem" and subscribes the outgoing message callback (once
// per process). Never stops; the error when the thread cannot start.
Status modem_start();

}  // namespace tavik::modem

#pragma once
// The connection: the handler of the device worker "mqtt", one attempt at a
// time, each with one transport, one session and one client handle.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/backoff.hpp"
#include "foundation/device_worker.hpp"
#include "json/json.hpp"
#include "mqtt/publish.hpp"
#include "mqtt/session.hpp"

namespace tavik::mqtt {

// Pause between the end of an attempt and the next one.
inline constexpr std::chrono::seconds kReconnectDelay{2};
// Longest wait from the start of an attempt to the broker's acknowledgement
// (TCP, TLS handshake and CONNACK).
inline constexpr std::chrono::seconds kConnackTimeout{10};
// Bytes taken from the socket at a time. Ahead of them the input holds at
// most one unfinished packet, itself within kMaxPacketBytes (a larger one is
// refused from its fixed header), so a broker can make an attempt hold at
// most kMaxPacketBytes + kReadChunk bytes of input.
inline constexpr std::size_t kReadChunk = 16384;

// Bytes written to the session and not yet taken by the socket, beyond which
// the pending table waits: enough to fill a socket's buffer between two
// wake-ups, little enough that a slow broker holds nothing back for long.
inline constexpr std::size_t kPublishOutputBytes = 64 * 1024;

// Requests one attempt's client handle holds at most: one per subscription
// and kRequestRoom more.
inline constexpr std::size_t kRequestRoom = 10;
std::size_t mqtt_request_capacity(const MqttSettings& settings);
// FlushSteps queued at most: one flush timer is armed at a time.
inline constexpr std::size_t kFlushStepsQueued = 1;
// Commands the worker "mqtt" queues at most: an attempt's requests, one
// PendingChange per publish mapping or group (a later change to its topic
// replaces it) and the FlushStep, so a change or a flush step always finds
// room.
std::size_t mqtt_queue_capacity(const MqttSettings& settings);

// The thread "mqtt" owns the attempt (transport, session, the requests the
// session cannot take yet) and the publishing side's pending table and flush
// timer state: the model dispatcher and the timer thread post their changes
// and flush steps to it. It sleeps until the broker's socket is readable (or
// writable while output waits), a command is posted, or the next deadline:
// the keep-alive, the CONNACK time limit or the next attempt. It may call the
// model (status, incoming messages, waiting for the model's callbacks) and
// write the client slot under its lock, which it never holds while it calls
// anything else. It waits for nothing else except the broker while an attempt
// connects (up to kConnackTimeout).
class Connection final : public DeviceHandler<MqttCommand> {
public:
    // Attempts' client handles post to shared->inbox, set before the worker starts.
    explicit Connection(std::shared_ptr<MqttShared> shared);
    ~Connection() override;

    void on_command(MqttCommand command) override;
    int descriptor() override;
    void on_readable() override;
    std::optional<WorkerInstant> next_deadline() override;
    void on_deadline(WorkerInstant now) override;

private:
    struct Live;
    void begin_attempt();
    // Runs the session after anything happened: queued requests, output, the
    // keep-alive and the CONNACK time limit. False when the attempt ended.
    bool pump();
    void end_attempt(const std::string& error);
    // What an ended session left is sent again: by the next session, or as
    // new from the pending table.
    void keep_unfinished(Session::Unfinished left);

    std::shared_ptr<MqttShared> shared_;
    // Without a clean session: what the last session left, for the next one.
    Session::Unfinished carried_;
    std::unique_ptr<Live> live_;
    std::uint64_t attempts_ = 0;
    Backoff reconnect_ = Backoff::steps({kReconnectDelay});
    WorkerInstant reconnect_at_{};  // the first attempt at once
};

// Status writes under "/mqtt/status" (origin System, no force, results ignored).
void mqtt_status_set(std::string_view path, json::Value value);
void mqtt_set_connected(bool connected);
void mqtt_set_last_error(const std::string& text);

// One received message: decoded by its mapping and written into the model.
void mqtt_handle_incoming(MqttShared& shared, const std::string& topic, std::string_view payload);

}  // namespace tavik::mqtt

#pragma once
// Start-up and the publishing side of the MQTT client. Model changes and group
// ticks put payloads into the pending table (one per topic, the latest wins);
// the flush timer hands them to the session's client handle on the next 200 ms
// step while the connection thread has exposed a ready session.
//
// Threads: the pending table and the flush timer's state belong to the thread
// "mqtt" alone. mqtt_publish_change runs on the model dispatcher and the group
// ticks on the timer thread: they encode or read the model there and post the
// payload to "mqtt" as a PendingChange; the flush timer posts a FlushStep. The
// re-subscription tick runs on the timer thread and reads the client slot,
// which "mqtt" alone writes. No lock is held while the model is read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/json.hpp"
#include "mqtt/client.hpp"
#include "mqtt/settings.hpp"

namespace tavik::mqtt {

struct MqttShared : std::enable_shared_from_this<MqttShared> {
    explicit MqttShared(MqttSettings s) : settings(std::move(s)) {}
    const MqttSettings settings;
    // The queue of the worker "mqtt"; set once, before anything posts.
    std::optional<DevicePoster<MqttCommand>> inbox;

    std::mutex client_mu;
    std::shared_ptr<ClientHandle> client;  // set only while a session is ready

    // Owned by the thread "mqtt" (in tests, by the thread that steps its
    // worker); set up before that thread starts.
    std::map<std::string, PendingPublish> pending;
    // The flush timer runs on the 200 ms steps counted from `flush_origin`
    // (the timer clock at start), but is armed only for the next step while
    // something is pending, so an idle client wakes nobody.
    bool flush_timer = false;  // set by mqtt_start
    bool flush_armed = false;
    std::uint64_t flush_origin = 0;
};

inline constexpr std::uint64_t kFlushPeriodMs = 200;

// Reads "/mqtt/config", starts callbacks, timers and the worker "mqtt" (a
// thread that cannot start is the error). Absent or disabled settings: ok and
// nothing started.
Status mqtt_start();

// "[mqtt] {text}\n" on standard output when the settings ask for debug lines.
void mqtt_debug_line(const MqttShared& shared, std::string_view text);

// The operations, on an explicit state (the timer and model callbacks pass the
// process-wide one).
// Any thread: post the payload to the pending table.
void mqtt_publish_change(MqttShared& shared, const PublishMapping& mapping, const json::Value& value);
void mqtt_group_publish_tick(MqttShared& shared, std::size_t index);
// Any thread: hands the subscriptions to the client in the slot.
void mqtt_resubscribe_tick(MqttShared& shared);
// Thread "mqtt" only.
void mqtt_run_publisher(MqttShared& shared, PublisherCommand command);
void mqtt_flush_pending(MqttShared& shared);
// Puts the ready session in the client slot, then flushes.
void mqtt_expose_client(MqttShared& shared, std::shared_ptr<ClientHandle> client);
// Empties the client slot (the session ended).
void mqtt_clear_client(MqttShared& shared);

// Logs with the MQTT source.
void mqtt_log(std::string message, std::string detail);
void mqtt_log(std::string message);

}  // namespace tavik::mqtt

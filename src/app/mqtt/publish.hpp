#pragma once
// Start-up and the publishing side of the MQTT client. Model changes and group
// ticks put payloads into the pending table (one per topic, the latest wins);
// the flush timer hands them to the session's client handle on the next 200 ms
// step while the connection thread has exposed a ready session.
//
// Threads: mqtt_publish_change runs on the model dispatcher, the flush, group
// and re-subscription ticks on the timer thread, expose/clear on "mqtt". Lock
// order: client slot, then pending. No lock is held while the model is read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/json.hpp"
#include "mqtt/client.hpp"
#include "mqtt/settings.hpp"

namespace tavik::mqtt {

struct PendingPublish {
    std::string payload;
    bool retain = false;
    std::uint8_t qos = 1;
};

struct MqttShared : std::enable_shared_from_this<MqttShared> {
    explicit MqttShared(MqttSettings s) : settings(std::move(s)) {}
    const MqttSettings settings;

    std::mutex client_mu;
    std::shared_ptr<ClientHandle> client;  // set only while a session is ready

    std::mutex pending_mu;
    std::map<std::string, PendingPublish> pending;
    // The flush timer, under pending_mu. It runs on the 200 ms steps counted from
    // `flush_origin` (the timer clock at start), but is armed only for the next
    // step while something is pending, so an idle client wakes nobody.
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
void mqtt_publish_change(MqttShared& shared, const PublishMapping& mapping, const json::Value& value);
void mqtt_flush_pending(MqttShared& shared);
void mqtt_group_publish_tick(MqttShared& shared, std::size_t index);
void mqtt_resubscribe_tick(MqttShared& shared);
// Puts the ready session in the client slot, then flushes.
void mqtt_expose_client(MqttShared& shared, std::shared_ptr<ClientHandle> client);
// Empties the client slot (the session ended).
void mqtt_clear_client(MqttShared& shared);

// Logs with the MQTT source.
void mqtt_log(std::string message, std::string detail);
void mqtt_log(std::string message);

}  // namespace tavik::mqtt

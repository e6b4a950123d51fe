#pragma once
// The connection thread "mqtt": one libmosquitto client per attempt, driven by
// our own poll over its socket and the request queue's eventfd, so the library
// is only ever touched from this thread and its callbacks run in order. It
// owns the session; it shares only MqttShared (client slot and, through the
// flush, the pending table) and never holds the slot's lock while flushing.
// Incoming messages are written to the model from here, waiting for the
// model's callbacks.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "mqtt/publish.hpp"

namespace tavik::mqtt {

// Pause between the end of an attempt and the next one.
inline constexpr std::chrono::seconds kReconnectDelay{2};
// Longest wait from the start of an attempt to the broker's acknowledgement
// (TCP, TLS handshake and CONNACK).
inline constexpr std::chrono::seconds kConnackTimeout{10};
// Outgoing QoS 1 and 2 publishes awaiting their acknowledgement.
inline constexpr int kMaxInflight = 100;

[[noreturn]] void mqtt_connection_thread(std::shared_ptr<MqttShared> shared);

// Status writes under "/mqtt/status" (origin System, no force, results ignored).
void mqtt_status_set(std::string_view path, json::Value value);
void mqtt_set_connected(bool connected);
void mqtt_set_last_error(const std::string& text);

// One received message: decoded by its mapping and written into the model.
void mqtt_handle_incoming(MqttShared& shared, const std::string& topic, std::string_view payload);

}  // namespace tavik::mqtt

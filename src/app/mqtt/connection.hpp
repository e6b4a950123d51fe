#pragma once
// The connection thread "mqtt": per attempt one transport, one session and
// one request queue, driven by a poll over the socket and the queue's
// eventfd that sleeps until the next keep-alive or time limit. It owns the
// session; it shares only MqttShared (client slot and, through the flush, the
// pending table) and never holds the slot's lock while flushing. Incoming
// messages are written to the model from here, waiting for the model's
// callbacks.
#include <chrono>
#include <cstddef>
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
// Bytes taken from the socket at a time. Ahead of them the input holds at
// most one unfinished packet, itself within kMaxPacketBytes (a larger one is
// refused from its fixed header), so a broker can make an attempt hold at
// most kMaxPacketBytes + kReadChunk bytes of input.
inline constexpr std::size_t kReadChunk = 16384;

[[noreturn]] void mqtt_connection_thread(std::shared_ptr<MqttShared> shared);

// Status writes under "/mqtt/status" (origin System, no force, results ignored).
void mqtt_status_set(std::string_view path, json::Value value);
void mqtt_set_connected(bool connected);
void mqtt_set_last_error(const std::string& text);

// One received message: decoded by its mapping and written into the model.
void mqtt_handle_incoming(MqttShared& shared, const std::string& topic, std::string_view payload);

}  // namespace tavik::mqtt

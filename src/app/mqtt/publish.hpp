#pragma once
// The publishing side of the MQTT client. Model changes and group
// ticks put payloads into the pending table (one per topic, the latest wins);
// on the next 200 ms flush step, while the connection thread has exposed a
// ready session, everything pending then is due, and the session takes the due
// entries in the order their topics joined the table, as fast as the broker
// takes them. A topic whose value changes while it waits keeps its place with
// the newer value, so no topic waits behind others for longer than one pass
// over the table, and the table never holds more than one entry per topic.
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
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "json/json.hpp"
#include "mqtt/client.hpp"
#include "mqtt/settings.hpp"

namespace tavik::mqtt {

// The payloads waiting for the broker, one per topic, in the order their topics
// joined. Entries that joined before the last mark_due are due.
class PendingTable {
public:
    // A new topic joins at the back; a topic already here keeps its place and
    // takes the new payload.
    void put(std::string topic, PendingPublish entry);
    std::size_t size() const { return by_topic_.size(); }
    bool empty() const { return by_topic_.empty(); }
    const PendingPublish* find(const std::string& topic) const;
    bool contains(const std::string& topic) const { return find(topic) != nullptr; }

    void mark_due() { due_before_ = next_seq_; }
    // The oldest due entry, if any.
    std::optional<std::pair<const std::string*, const PendingPublish*>> due_front() const;
    // Removes the oldest due entry (handed over, or left out).
    void pop_front();
    // A payload handed over earlier that did not reach the broker: it joins at
    // the back unless the topic has a newer payload here already.
    void put_back(std::string topic, PendingPublish entry);

private:
    struct Slot {
        PendingPublish publish;
        std::uint64_t seq = 0;
    };
    std::map<std::string, Slot> by_topic_;
    std::map<std::uint64_t, std::map<std::string, Slot>::iterator> order_;  // by seq
    std::uint64_t next_seq_ = 0;
    std::uint64_t due_before_ = 0;
};

// What takes the due publishes: the ready session.
class PublishSink {
public:
    virtual ~PublishSink() = default;
    // Room for one more publish of this QoS now.
    virtual bool has_room(std::uint8_t qos) = 0;
    virtual void publish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain) = 0;
};

// Whether a publish can be sent at all: refused (kQueueRefused) for a topic no
// publish may name (empty, "+" or "#", over 65535 bytes, not UTF-8) and for a
// packet beyond the packet size limit.
Status publishable(std::string_view topic, std::string_view payload, std::uint8_t qos);

struct MqttShared : std::enable_shared_from_this<MqttShared> {
    explicit MqttShared(MqttSettings s) : settings(std::move(s)) {}
    const MqttSettings settings;
    // The queue of the worker "mqtt"; set once, before anything posts.
    std::optional<DevicePoster<MqttCommand>> inbox;

    std::mutex client_mu;
    std::shared_ptr<ClientHandle> client;  // set only while a session is ready

    // Owned by the thread "mqtt" (in tests, by the thread that steps its
    // worker); set up before that thread starts.
    PendingTable pending;
    // The flush timer runs on the 200 ms steps counted from `flush_origin`
    // (the timer clock at start), but is armed only for the next step while
    // something waits for one (a change that joined, an entry that could not
    // be sent), so an idle client wakes nobody.
    bool flush_timer = false;  // set by mqtt_start
    bool flush_armed = false;
    std::uint64_t flush_origin = 0;
    // Topics whose last payload could not be sent at all (logged once, until
    // one of theirs is sent again).
    std::set<std::string> refused_topics;
};

inline constexpr std::uint64_t kFlushPeriodMs = 200;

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
// A flush step: with a ready session, everything pending is due.
void mqtt_flush_pending(MqttShared& shared);
// Hands the due entries to the sink, oldest first, while it has room; an entry
// that can never be sent is left out ("MQTT publish refused" once for its
// topic). Gives how many were handed.
std::size_t mqtt_drain_pending(MqttShared& shared, PublishSink& sink);
// Puts the ready session in the client slot, then flushes.
void mqtt_expose_client(MqttShared& shared, std::shared_ptr<ClientHandle> client);
// Empties the client slot (the session ended).
void mqtt_clear_client(MqttShared& shared);

// Logs with the MQTT source.
void mqtt_log(std::string message, std::string detail);
void mqtt_log(std::string message);

}  // namespace tavik::mqtt

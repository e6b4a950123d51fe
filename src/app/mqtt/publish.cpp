#include "mqtt/publish.hpp"

#include <atomic>

#include <fmt/format.h>

#include <chronel/chronel.hpp>
#include <statra/store.hpp>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "loggers/logger.hpp"
#include "mqtt/packet.hpp"
#include "mqtt/payload.hpp"

namespace tavik::mqtt {

namespace {

std::shared_ptr<ClientHandle> exposed_client(MqttShared& shared) {
    std::lock_guard lock(shared.client_mu);
    return shared.client;
}

// Arms the flush timer for the next 200 ms step after the timer clock now;
// its step goes to "mqtt" as a FlushStep. At most one is armed, so at most one
// FlushStep is queued.
void arm_flush(const std::shared_ptr<MqttShared>& shared) {
    if (!shared->flush_timer || shared->flush_armed) return;
    const std::uint64_t now = chronel::clock_ms();
    const std::uint64_t passed = now > shared->flush_origin ? now - shared->flush_origin : 0;
    const std::uint64_t next = shared->flush_origin + (passed / kFlushPeriodMs + 1) * kFlushPeriodMs;
    shared->flush_armed = true;
    chronel::add_timer(next - now, false, [shared](chronel::TimerId, const chronel::TimerContext&) {
        (void)shared->inbox.value().post(MqttCommand{PublisherCommand{FlushStep{}}});
    });
}

// A payload for the pending table, from any thread. A change still queued for
// its topic is replaced, so the queue holds at most one per topic and the
// room mqtt_queue_capacity keeps for them is never short.
void post_pending(MqttShared& shared, std::string topic, PendingPublish entry) {
    const auto same_topic = [&topic](const auto& queued) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < queued.size(); ++i) {
            const auto* p = std::get_if<PublisherCommand>(&queued[i]);
            const auto* change = p ? std::get_if<PendingChange>(p) : nullptr;
            if (change && change->topic == topic) return i;
        }
        return std::nullopt;
    };
    MqttCommand command{PublisherCommand{PendingChange{topic, std::move(entry)}}};
    (void)shared.inbox.value().post_superseding(std::move(command), same_topic);
}

}  // namespace

void PendingTable::put(std::string topic, PendingPublish entry) {
    auto [it, added] = by_topic_.try_emplace(std::move(topic));
    it->second.publish = std::move(entry);
    if (!added) return;
    it->second.seq = next_seq_++;
    order_.emplace(it->second.seq, it);
}

const PendingPublish* PendingTable::find(const std::string& topic) const {
    auto it = by_topic_.find(topic);
    return it == by_topic_.end() ? nullptr : &it->second.publish;
}

std::optional<std::pair<const std::string*, const PendingPublish*>> PendingTable::due_front() const {
    if (order_.empty() || order_.begin()->first >= due_before_) return std::nullopt;
    const auto& slot = *order_.begin()->second;
    return std::pair{&slot.first, &slot.second.publish};
}

void PendingTable::pop_front() {
    if (order_.empty()) return;
    auto slot = order_.begin()->second;
    order_.erase(order_.begin());
    by_topic_.erase(slot);
}

void PendingTable::put_back(std::string topic, PendingPublish entry) {
    if (!contains(topic)) put(std::move(topic), std::move(entry));
}

Status publishable(std::string_view topic, std::string_view payload, std::uint8_t qos) {
    if (!valid_publish_topic(topic) || publish_packet_size(topic.size(), payload.size(), qos) > kMaxPacketBytes)
        return err(kQueueRefused);
    return {};
}

void mqtt_log(std::string message, std::string detail) {
    global_logger()->log(LogRecord::make(LogSource::Mqtt, std::move(message)).with_detail(std::move(detail)));
}

void mqtt_log(std::string message) { global_logger()->log(LogRecord::make(LogSource::Mqtt, std::move(message))); }

void mqtt_debug_line(const MqttShared& shared, std::string_view text) {
    if (shared.settings.broker.debug) console_out(fmt::format("[mqtt] {}\n", text));
}

void mqtt_publish_change(MqttShared& shared, const PublishMapping& mapping, const json::Value& value) {
    auto payload = encode_payload(mapping.format, value);
    if (!payload) {
        mqtt_log("MQTT payload encode failed", fmt::format("topic={} err={}", mapping.topic, payload.error()));
        return;
    }
    post_pending(shared, mapping.topic, PendingPublish{std::move(*payload), mapping.retain, mapping.qos});
}

void mqtt_run_publisher(MqttShared& shared, PublisherCommand command) {
    if (auto* change = std::get_if<PendingChange>(&command)) {
        shared.pending.put(std::move(change->topic), std::move(change->entry));
        if (shared.flush_timer) arm_flush(shared.shared_from_this());
        return;
    }
    // The FlushStep of the armed timer. Everything pending is due now and
    // leaves as the session takes it; what joins later arms the timer again.
    // With no client nothing is due until one is exposed, which flushes.
    shared.flush_armed = false;
    mqtt_flush_pending(shared);
}

void mqtt_flush_pending(MqttShared& shared) {
    if (exposed_client(shared)) shared.pending.mark_due();
}

std::size_t mqtt_drain_pending(MqttShared& shared, PublishSink& sink) {
    const bool debug = shared.settings.broker.debug;
    std::size_t handed = 0;
    while (auto front = shared.pending.due_front()) {
        const std::string& topic = *front->first;
        const PendingPublish& entry = *front->second;
        if (auto ok = publishable(topic, entry.payload, entry.qos); !ok) {
            // No later try can send it: said once for its topic and left out.
            // A later payload of the topic that fits goes out as any other.
            const std::string why = valid_publish_topic(topic)
                                        ? fmt::format("packet of {} bytes over the limit of {} bytes",
                                                      publish_packet_size(topic.size(), entry.payload.size(), entry.qos),
                                                      kMaxPacketBytes)
                                        : std::string("not a topic a publish may name");
            if (debug) {
                mqtt_debug_line(shared, fmt::format("flush topic={} qos={} retain={} len={}", topic,
                                                    qos_name(entry.qos), entry.retain, entry.payload.size()));
                mqtt_debug_line(shared, fmt::format("flush refused topic={} err={}", topic, why));
            }
            if (shared.refused_topics.insert(topic).second)
                mqtt_log("MQTT publish refused",
                         fmt::format("topic={} len={} err={}", topic, entry.payload.size(), why));
            shared.pending.pop_front();
            continue;
        }
        if (!sink.has_room(entry.qos)) break;
        if (debug)
            mqtt_debug_line(shared, fmt::format("flush topic={} qos={} retain={} len={}", topic, qos_name(entry.qos),
                                                entry.retain, entry.payload.size()));
        sink.publish(topic, entry.payload, entry.qos, entry.retain);
        if (!shared.refused_topics.empty()) shared.refused_topics.erase(topic);
        shared.pending.pop_front();
        ++handed;
    }
    return handed;
}

void mqtt_group_publish_tick(MqttShared& shared, std::size_t index) {
    if (index >= shared.settings.groups.size()) return;
    const GroupMapping& group = shared.settings.groups[index];
    json::Value object = json::Value::object();
    for (const auto& p : group.paths) {
        auto value = statra::store_get(p.path);
        if (value) {
            object[p.key] = std::move(*value);
        } else {
            mqtt_log("MQTT group read failed", fmt::format("path={} err={}", p.path, value.error()));
            object[p.key] = nullptr;
        }
    }
    if (group.include_ts) object["ts"] = now_secs();
    std::string payload = json::to_compact(object);  // never fails: bad text is replaced
    post_pending(shared, group.topic, PendingPublish{std::move(payload), group.retain, group.qos});
}

void mqtt_resubscribe_tick(MqttShared& shared) {
    const std::shared_ptr<ClientHandle> client = exposed_client(shared);
    if (!client) {
        mqtt_debug_line(shared, "resubscribe skipped — not connected");
        return;
    }
    for (const auto& [topic, mapping] : shared.settings.subscribe) {
        auto queued = client->subscribe(topic, mapping.qos);
        if (queued)
            mqtt_debug_line(shared, fmt::format("resubscribe queued topic={}", topic));
        else
            mqtt_log("MQTT resubscribe failed", fmt::format("topic={} err={}", topic, queued.error()));
    }
}

void mqtt_expose_client(MqttShared& shared, std::shared_ptr<ClientHandle> client) {
    {
        std::lock_guard lock(shared.client_mu);
        shared.client = std::move(client);
    }
    mqtt_flush_pending(shared);
}

void mqtt_clear_client(MqttShared& shared) {
    std::lock_guard lock(shared.client_mu);
    shared.client.reset();
}

}  // namespace tavik::mqtt

#include "mqtt/client.hpp"

#include "mqtt/packet.hpp"

namespace tavik::mqtt {

ClientHandle::ClientHandle(DevicePoster<MqttCommand> poster, std::uint64_t attempt, std::size_t capacity)
    : poster_(std::move(poster)), attempt_(attempt), capacity_(capacity) {}

Status ClientHandle::push(Request r) {
    std::lock_guard lock(mu_);
    if (closed_ || held_ >= capacity_) return err(kQueueRefused);
    if (poster_.post(MqttCommand{ClientCommand{attempt_, std::move(r)}}) != PushResult::Queued)
        return err(kQueueRefused);
    ++held_;
    return {};
}

Status ClientHandle::publish(std::string topic, std::string payload, std::uint8_t qos, bool retain) {
    if (!valid_publish_topic(topic) || publish_packet_size(topic.size(), payload.size(), qos) > kMaxPacketBytes)
        return err(kQueueRefused);
    return push(Request{Request::Kind::Publish, std::move(topic), std::move(payload), qos, retain});
}

Status ClientHandle::subscribe(std::string topic, std::uint8_t qos) {
    return push(Request{Request::Kind::Subscribe, std::move(topic), {}, qos, false});
}

void ClientHandle::release() {
    std::lock_guard lock(mu_);
    if (held_ > 0) --held_;
}

void ClientHandle::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

}  // namespace tavik::mqtt

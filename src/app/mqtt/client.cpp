/*
 * Counts posted requests until they are released, with one mutex guarding the count and the closed
 * flag.
 */
#include "mqtt/client.hpp"

namespace tavik::mqtt {

ClientHandle::ClientHandle(DevicePoster<MqttCommand> poster, std::uint64_t attempt, std::size_t capacity)
    : poster_(std::move(poster)), attempt_(attempt), capacity_(capacity) {}

Status ClientHandle::subscribe(std::string topic, std::uint8_t qos) {
    std::lock_guard lock(mu_);
    if (closed_ || held_ >= capacity_) return err(kQueueRefused);
    // Posted under the lock, so close() cannot fall between check and post; a refused post takes
    // no room.
    if (poster_.post(MqttCommand{ClientCommand{attempt_, Request{std::move(topic), qos}}}) != PushResult::Queued)
        return err(kQueueRefused);
    ++held_;
    return {};
}

void ClientHandle::release() {
    std::lock_guard lock(mu_);
    // Below zero the unsigned count would wrap and refuse every later request.
    if (held_ > 0) --held_;
}

void ClientHandle::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

}  // namespace tavik::mqtt

#include "mqtt/client.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "mqtt/packet.hpp"

namespace tavik::mqtt {

ClientHandle::ClientHandle(std::size_t capacity) : capacity_(capacity) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ClientHandle::~ClientHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Status ClientHandle::push(Request r) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return err(kQueueRefused);
    queue_.push_back(std::move(r));
    const uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable.
    (void)!::write(fd_, &one, sizeof one);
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

std::optional<Request> ClientHandle::pop() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
        uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
        return std::nullopt;
    }
    Request r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

void ClientHandle::push_front(Request r) {
    std::lock_guard lock(mu_);
    queue_.push_front(std::move(r));
}

void ClientHandle::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

}  // namespace tavik::mqtt

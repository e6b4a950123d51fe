#pragma once
// The request side of one MQTT session: a bounded queue of publish and
// subscribe requests that any thread may fill without waiting. The connection
// thread drains it when the eventfd wakes its poll; the queue and its eventfd
// live as long as the session and are dropped with whatever is still in them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tavik::mqtt {

// The failure text of every refused request.
inline constexpr const char* kQueueRefused = "Failed to send mqtt requests to eventloop";

struct Request {
    enum class Kind : std::uint8_t { Publish, Subscribe };
    Kind kind = Kind::Publish;
    std::string topic;
    std::string payload;
    std::uint8_t qos = 1;
    bool retain = false;
};

class ClientHandle {
public:
    // capacity: requests held at most; throws std::system_error without an eventfd.
    explicit ClientHandle(std::size_t capacity);
    ~ClientHandle();
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;

    // Refused (kQueueRefused) when the queue is full or closed, when the topic
    // is not one a publish may name (empty, "+" or "#", over 65535 bytes, not
    // UTF-8), or when the packet would exceed the packet size limit.
    Status publish(std::string topic, std::string payload, std::uint8_t qos, bool retain);
    Status subscribe(std::string topic, std::uint8_t qos);

    // Connection thread: the descriptor its poll watches, and the next request
    // (clears the wake-up once the queue is empty).
    int wake_fd() const { return fd_; }
    std::optional<Request> pop();
    // Puts a request back at the front (the session could not take it yet).
    void push_front(Request r);
    // Refuses every later request.
    void close();

private:
    Status push(Request r);
    mutable std::mutex mu_;
    std::deque<Request> queue_;
    std::size_t capacity_;
    bool closed_ = false;
    int fd_ = -1;
};

}  // namespace tavik::mqtt

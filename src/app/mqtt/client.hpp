#pragma once
// What the worker "mqtt" is posted, and the request side of one MQTT
// connection attempt: subscribe requests that any thread may hand to the
// connection's worker without waiting. A handle holds at most `capacity`
// requests that the worker has not yet given to the session; a handle whose
// attempt ended refuses everything, and what it still held is dropped with the
// attempt. Publishes do not pass through it: the worker itself takes them from
// the pending table as the session makes room (publish.hpp).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>

#include "common/result.hpp"
#include "foundation/device_worker.hpp"

namespace tavik::mqtt {

// The failure text of every refused request.
inline constexpr const char* kQueueRefused = "Failed to send mqtt requests to eventloop";

// A subscription to send.
struct Request {
    std::string topic;
    std::uint8_t qos = 1;
};

// A request of the attempt numbered `attempt`.
struct ClientCommand {
    std::uint64_t attempt = 0;
    Request request;
};

// The latest payload for one topic, waiting for a ready session.
struct PendingPublish {
    std::string payload;
    bool retain = false;
    std::uint8_t qos = 1;
};

// Work for the pending table, which the worker owns: a new payload for a
// topic (a model change or a group tick), or the flush timer's step.
struct PendingChange {
    std::string topic;
    PendingPublish entry;
};
struct FlushStep {};
using PublisherCommand = std::variant<PendingChange, FlushStep>;

using MqttCommand = std::variant<ClientCommand, PublisherCommand>;

class ClientHandle {
public:
    ClientHandle(DevicePoster<MqttCommand> poster, std::uint64_t attempt, std::size_t capacity);
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;

    // Refused (kQueueRefused) when the handle holds `capacity` requests or is
    // closed.
    Status subscribe(std::string topic, std::uint8_t qos);

    std::uint64_t attempt() const { return attempt_; }
    // Connection thread: one request of this handle has left it (the session
    // took it), which makes room for another.
    void release();
    // Refuses every later request.
    void close();

private:
    DevicePoster<MqttCommand> poster_;
    const std::uint64_t attempt_;
    const std::size_t capacity_;
    std::mutex mu_;
    std::size_t held_ = 0;
    bool closed_ = false;
};

}  // namespace tavik::mqtt

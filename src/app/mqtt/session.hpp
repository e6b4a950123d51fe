#pragma once
// One MQTT 3.1.1 session over one connection, without I/O and without a clock
// of its own: complete packets and the time go in; bytes to send, events and
// errors come out. It keeps what lies between the packets: packet identifiers,
// acknowledgements owed and awaited, and the keep-alive.
//
// Own QoS 1 and 2 publishes are held until their PUBACK or PUBCOMP (at most
// kMaxInflight). Incoming QoS 2 messages are handed on at their PUBLISH and
// only their identifier is kept until the PUBREL, so a repeated PUBLISH is not
// handed on twice and nothing of the message is stored. Nothing is resent: a
// session ends with its connection.
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "mqtt/packet.hpp"

namespace tavik::mqtt {

// Outgoing QoS 1 and 2 publishes awaiting their acknowledgement.
inline constexpr std::size_t kMaxInflight = 100;

class Session {
public:
    using Clock = std::chrono::steady_clock;

    struct Connected {};
    struct Subscribed {
        std::uint16_t packet_id = 0;
        std::span<const std::uint8_t> codes;  // into the packet given to receive
    };
    struct Message {
        std::string_view topic;  // into the packet given to receive
        std::string_view payload;
    };
    using Event = std::variant<Connected, Subscribed, Message>;

    // Queues the CONNECT; refused when the fields do not fit one ("Mqtt state: ...").
    static Result<Session> start(const ConnectFields& fields, Clock::time_point now);

    // One complete packet from the broker (as check_packet found it). Errors
    // end the session: "Connection refused, return code: `{}`" for a refused
    // CONNACK, "Mqtt state: {}" for a packet that breaks the protocol.
    Result<std::optional<Event>> receive(std::span<const std::uint8_t> packet, Clock::time_point now);

    bool connected() const { return connected_; }
    // A publish of this QoS can be queued now (connected, and below the
    // in-flight limit for QoS 1 and 2).
    bool can_publish(std::uint8_t qos) const;
    // Preconditions: can_publish(qos), a valid publish topic, a packet within
    // kMaxPacketBytes (publishable checks both).
    void publish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain);
    // The packet identifier of the queued SUBSCRIBE; refused before the
    // CONNACK, for a topic no SUBSCRIBE can carry, or with no identifier free.
    Result<std::uint16_t> subscribe(std::string_view topic, std::uint8_t qos);

    // Bytes waiting to be sent, and how many of them the transport took.
    std::string_view output() const { return std::string_view(out_).substr(sent_); }
    void sent(std::size_t n, Clock::time_point now);

    // When tick must run next, and the keep-alive at that time: a PINGREQ
    // after a quiet interval, "Network timeout" when the previous one went
    // unanswered for an interval.
    Clock::time_point next_tick() const;
    Status tick(Clock::time_point now);

    std::size_t inflight() const { return inflight_; }

private:
    Session(std::chrono::seconds keepalive, Clock::time_point now);
    std::optional<std::uint16_t> take_packet_id();

    enum class Awaiting : std::uint8_t { Puback, Pubrec, Pubcomp, Suback };

    std::chrono::seconds keepalive_;
    Clock::time_point last_out_;
    Clock::time_point last_in_;
    bool ping_outstanding_ = false;
    bool connected_ = false;
    std::string out_;
    std::size_t sent_ = 0;
    std::uint16_t last_id_ = 0;
    std::map<std::uint16_t, Awaiting> awaiting_;  // own packets by identifier
    std::size_t inflight_ = 0;                    // publishes among them
    std::bitset<65536> received_qos2_;            // incoming QoS 2 awaiting their PUBREL
};

}  // namespace tavik::mqtt

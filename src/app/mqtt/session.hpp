#pragma once
// One MQTT 3.1.1 session over one connection, without I/O and without a clock
// of its own: complete packets and the time go in; bytes to send, events and
// errors come out. It keeps what lies between the packets: packet identifiers,
// acknowledgements owed and awaited, and the keep-alive.
//
// Own QoS 1 and 2 publishes are held, topic and payload, until their PUBACK
// or PUBCOMP (at most kMaxInflight, and kMaxInflightBytes). Incoming QoS 2
// messages are handed on at their PUBLISH and only their identifier is kept
// until the PUBREL, so a repeated PUBLISH is not handed on twice and nothing
// of the message is stored.
//
// A connection that ends leaves what was not finished (end): the own
// publishes not acknowledged, the QoS 0 publishes not wholly written to the
// socket, the incoming QoS 2 identifiers awaiting their PUBREL. Without a
// clean session the next session takes them over (resume) and, once the
// broker accepts it, sends each unacknowledged PUBLISH again with its own
// packet identifier (DUP set where any of it went out before) and each PUBREL
// again, in their first order, before anything new. When the broker says it
// holds no session for us, nothing of ours is known to it: the PUBLISH is sent
// again also where only its PUBREL was owed. What a clean session leaves is
// the caller's to send as new.
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "mqtt/packet.hpp"

namespace tavik::mqtt {

// Outgoing QoS 1 and 2 publishes awaiting their acknowledgement.
inline constexpr std::size_t kMaxInflight = 100;
// Bytes of topic and payload those publishes may hold for sending again,
// beyond which no new one is taken until one is acknowledged (the last one
// taken may cross it by one packet).
inline constexpr std::size_t kMaxInflightBytes = 1024 * 1024;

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

    // A publish as the session holds it for sending again.
    struct Publish {
        std::string topic;
        std::string payload;
        std::uint8_t qos = 0;
        bool retain = false;
    };
    // What a session leaves unfinished when its connection ends.
    struct Unfinished {
        struct Own {
            std::uint16_t packet_id = 0;
            Publish publish;
            bool released = false;  // PUBREC came: its PUBREL is what is owed
            bool went_out = false;  // some of its PUBLISH reached the socket
        };
        std::vector<Own> own;               // QoS 1 and 2, in the order first sent
        std::vector<Publish> unwritten;     // QoS 0 not wholly written, in order
        std::vector<std::uint16_t> received_qos2;  // incoming, awaiting their PUBREL
        std::uint16_t last_id = 0;
        bool empty() const { return own.empty() && unwritten.empty() && received_qos2.empty(); }
    };

    // Queues the CONNECT; refused when the fields do not fit one ("Mqtt state: ...").
    static Result<Session> start(const ConnectFields& fields, Clock::time_point now);
    // Before the CONNACK, without a clean session: takes over what the last
    // session left (its QoS 0 publishes excepted), to be sent again once the
    // broker accepts the connection.
    void resume(Unfinished left);
    // What is unfinished now (the session is done with).
    Unfinished end();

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
    std::size_t inflight_bytes() const { return inflight_bytes_; }

private:
    Session(std::chrono::seconds keepalive, Clock::time_point now);
    std::optional<std::uint16_t> take_packet_id();
    // Where the output would take the next byte, counted from the session's start.
    std::uint64_t output_end() const { return written_ + (out_.size() - sent_); }
    void send_again(bool broker_has_session);
    std::vector<std::uint16_t> own_in_order() const;

    enum class Awaiting : std::uint8_t { Puback, Pubrec, Pubcomp, Suback };

    // An own QoS 1 or 2 publish until its acknowledgement.
    struct Own {
        Publish publish;
        std::uint64_t order = 0;   // of first sending
        std::uint64_t begin = 0;   // its PUBLISH's first byte in the output, counted as written_
        bool resend_due = false;   // taken over, not sent again yet
        bool went_out = false;     // some of it reached a socket in an earlier session
    };
    void forget_own(std::map<std::uint16_t, Awaiting>::iterator it);
    // A QoS 0 publish until its last byte is written.
    struct Unwritten {
        Publish publish;
        std::uint64_t end = 0;
    };

    std::chrono::seconds keepalive_;
    Clock::time_point last_out_;
    Clock::time_point last_in_;
    bool ping_outstanding_ = false;
    bool connected_ = false;
    std::string out_;
    std::size_t sent_ = 0;
    std::uint16_t last_id_ = 0;
    std::uint64_t written_ = 0;                    // bytes the transport took, ever
    std::map<std::uint16_t, Awaiting> awaiting_;  // own packets by identifier
    std::map<std::uint16_t, Own> own_;            // the publishes among them
    std::uint64_t next_order_ = 0;
    std::size_t inflight_ = 0;                    // own_.size()
    std::size_t inflight_bytes_ = 0;              // topic and payload bytes of own_
    std::deque<Unwritten> unwritten_;             // QoS 0 in the output, in order
    std::bitset<65536> received_qos2_;            // incoming QoS 2 awaiting their PUBREL
};

}  // namespace tavik::mqtt

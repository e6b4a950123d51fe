#pragma once
// MQTT 3.1.1 control packets as this client sends and receives them. No I/O:
// the transport moves bytes, these functions judge and build them.
//
// A packet from the broker is judged in two steps: check_packet tells from
// the bytes received so far whether the first packet is complete, needs more
// bytes, or can never be accepted (its size is known, and checked against the
// limit, as soon as its fixed header is in: at most five bytes); decode_packet
// then reads the fields of one complete packet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "mqtt/payload.hpp"

namespace tavik::mqtt {

enum class PacketType : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

// Longest fixed header: the type byte and four remaining-length bytes.
inline constexpr std::size_t kMaxFixedHeader = 5;
// Longest text field: a two-byte length.
inline constexpr std::size_t kMaxStringBytes = 65535;

// The answer of check_packet over the bytes received so far.
struct PacketVerdict {
    enum class Status : std::uint8_t { NeedMore, Complete, Error };
    Status status = Status::NeedMore;
    // NeedMore: the number of bytes known to be needed so far (more than were
    // given); Complete: the packet's length (bytes beyond it are the next packet).
    std::size_t length = 0;
    std::string error;  // Error only: what is wrong, with the values involved

    bool need_more() const { return status == Status::NeedMore; }
    bool complete() const { return status == Status::Complete; }
    bool failed() const { return status == Status::Error; }
};

// Judges the first packet of `bytes` as a client receives it: a type a broker
// may send with its fixed flags, a remaining length of at most four bytes, the
// length its type allows, and a whole packet (fixed header included) of at
// most `limit` bytes. Never reads past the fixed header before the size is
// accepted.
PacketVerdict check_packet(std::span<const std::uint8_t> bytes, std::size_t limit = kMaxPacketBytes);

struct Connack {
    bool session_present = false;
    std::uint8_t code = 0;
};
// Views into the packet's bytes: valid while they are.
struct PublishIn {
    std::string_view topic;
    std::string_view payload;
    std::uint8_t qos = 0;
    bool retain = false;
    bool dup = false;
    std::uint16_t packet_id = 0;  // 0 for QoS 0
};
// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: a packet identifier alone.
struct Ack {
    PacketType type = PacketType::Puback;
    std::uint16_t packet_id = 0;
};
struct Suback {
    std::uint16_t packet_id = 0;
    std::span<const std::uint8_t> codes;  // 0, 1, 2 (granted QoS) or 0x80 (refused)
};
struct Pingresp {};
using Incoming = std::variant<Connack, PublishIn, Ack, Suback, Pingresp>;

// The fields of one packet that check_packet found complete (exactly its
// bytes). Errors name what breaks the protocol: a topic that is empty, not
// UTF-8 or holds a NUL, a packet identifier 0, an unknown SUBACK code.
Result<Incoming> decode_packet(std::span<const std::uint8_t> packet);

struct Will {
    std::string_view topic;
    std::string_view payload;
    std::uint8_t qos = 0;
    bool retain = false;
};
struct ConnectFields {
    std::string_view client_id;
    std::uint16_t keepalive_sec = 60;
    bool clean_session = false;
    std::optional<std::string_view> username;
    std::optional<std::string_view> password;  // sent only with a username
    std::optional<Will> will;
};

// A topic a PUBLISH may name: 1..65535 bytes of UTF-8, no NUL, no "+" or "#".
bool valid_publish_topic(std::string_view topic);
// A topic filter a SUBSCRIBE may carry: 1..65535 bytes of UTF-8, no NUL.
bool valid_topic_filter(std::string_view filter);

// The CONNECT packet (protocol level 4). Refused when a text is longer than a
// field holds.
Result<std::string> encode_connect(const ConnectFields& fields);

// Appenders of the packets the session sends. Preconditions, which the session
// checks: topics of 1..65535 bytes, QoS 0..2, a packet identifier other than 0
// where one is sent (ignored for QoS 0).
// `dup` marks a PUBLISH sent again (QoS 1 and 2 only).
void append_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint8_t qos,
                    bool retain, std::uint16_t packet_id, bool dup = false);
void append_ack(std::string& out, PacketType type, std::uint16_t packet_id);
void append_subscribe(std::string& out, std::uint16_t packet_id, std::string_view topic, std::uint8_t qos);
void append_pingreq(std::string& out);

}  // namespace tavik::mqtt

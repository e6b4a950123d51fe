/*
 * Builds the MQTT packets a client sends, and judges and reads those it receives, with no state
 * kept between calls. Received bytes go through check_packet first, which settles type, flags and
 * size; decode_packet then indexes into the packet without repeating those checks, so calling it
 * on unchecked bytes would read out of bounds. The texts and SUBACK codes it returns point into
 * the caller's buffer. The encoders work out the remaining length before they write, because it
 * stands ahead of the fields it counts, so each sum must match the writes below it.
 */
#include "mqtt/packet.hpp"

#include <fmt/format.h>

#include "foundation/utf8.hpp"

namespace tavik::mqtt {

namespace {

// The mask keeps the index inside the sixteen names, one for every value of the header's upper
// four bits.
const char* type_name(unsigned type) {
    static constexpr const char* kNames[] = {"reserved", "CONNECT",   "CONNACK",  "PUBLISH", "PUBACK",
                                             "PUBREC",   "PUBREL",    "PUBCOMP",  "SUBSCRIBE", "SUBACK",
                                             "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT",
                                             "reserved"};
    return kNames[type & 0x0F];
}

// needed counts from the start of the packet, not from the bytes already held.
PacketVerdict more(std::size_t needed) { return {PacketVerdict::Status::NeedMore, needed, {}}; }
PacketVerdict fail(std::string text) { return {PacketVerdict::Status::Error, 0, std::move(text)}; }

// Leaves the upper end to the caller's limit, which check_packet applies to the whole packet.
inline constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

// The flags and remaining lengths each packet type a broker sends may have.
struct Shape {
    // Stays false for a type a broker may not send, which check_packet refuses on the first byte.
    bool known = false;
    std::uint8_t flags = 0;       // required low nibble (PUBLISH: any but QoS 3)
    std::size_t min_length = 0;   // remaining length
    std::size_t max_length = kUnbounded;
};

// The lengths here are what lets decode_packet read fixed offsets: two bytes for an identifier,
// and at least one code after it in a SUBACK. For PUBLISH the given flags are handed back, since
// they carry DUP, QoS and retain and have no single required value.
Shape shape_of(unsigned type, unsigned flags) {
    switch (static_cast<PacketType>(type)) {
        case PacketType::Connack:
        case PacketType::Puback:
        case PacketType::Pubrec:
        case PacketType::Pubcomp:
        case PacketType::Unsuback:
            return {true, 0, 2, 2};
        case PacketType::Pubrel:
            return {true, 2, 2, 2};
        case PacketType::Suback:
            return {true, 0, 3, kUnbounded};
        case PacketType::Pingresp:
            return {true, 0, 0, 0};
        case PacketType::Publish:
            // Topic length, and the packet identifier from QoS 1 on.
            return {true, static_cast<std::uint8_t>(flags), ((flags >> 1) & 3) ? 4u : 2u, kUnbounded};
        default:
            return {};
    }
}

// Most significant byte first, so 0x12 0x34 gives 0x1234. The caller must know that at + 1 is
// inside b.
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Writes the low 16 bits alone: 65,536 would come out as 0. Lengths must therefore be checked
// against kMaxStringBytes before they get here.
void put_u16(std::string& out, std::size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put_text(std::string& out, std::string_view s) {
    put_u16(out, s.size());
    out.append(s);
}

// Seven bits go in each length byte, lowest group first, and the top bit says another follows: 200
// becomes 0xC8 0x01. The loop tests at its end so that a length of 0 still writes its one byte.
void put_fixed_header(std::string& out, std::uint8_t first, std::size_t remaining) {
    out.push_back(static_cast<char>(first));
    do {
        auto b = static_cast<std::uint8_t>(remaining % 128);
        remaining /= 128;
        if (remaining > 0) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (remaining > 0);
}

// Mirrors the loop of put_fixed_header without writing: 127 needs 2 bytes in all, 128 needs 3 and
// 16,384 needs 4.
std::size_t fixed_header_size(std::size_t remaining) {
    std::size_t n = 2;
    for (std::size_t r = remaining; r >= 128; r /= 128) ++n;
    return n;
}

// NUL has its own test because it is well-formed UTF-8, yet MQTT forbids it in texts.
bool plain_text(std::string_view s) {
    return s.size() <= kMaxStringBytes && s.find('\0') == std::string_view::npos && utf8_valid(s);
}

}  // namespace

bool valid_publish_topic(std::string_view topic) {
    return !topic.empty() && topic.find_first_of("+#") == std::string_view::npos && plain_text(topic);
}

bool valid_topic_filter(std::string_view filter) { return !filter.empty() && plain_text(filter); }

// The checks run from cheapest to latest known, so a bad type or flag fails on one byte, and an
// oversized packet fails before the caller gathers its body.
PacketVerdict check_packet(std::span<const std::uint8_t> bytes, std::size_t limit) {
    if (bytes.empty()) return more(2);
    const unsigned type = bytes[0] >> 4;
    const unsigned flags = bytes[0] & 0x0F;
    const Shape shape = shape_of(type, flags);
    if (!shape.known) return fail(fmt::format("unexpected {} packet (type {}) from the broker", type_name(type), type));
    if (static_cast<PacketType>(type) == PacketType::Publish) {
        if (((flags >> 1) & 3) == 3) return fail("PUBLISH with QoS 3");
    } else if (flags != shape.flags) {
        return fail(fmt::format("{} with flags {:#x}", type_name(type), flags));
    }

    std::size_t remaining = 0;
    std::size_t header = 0;
    // Byte i of the length adds seven bits at shift 7 * i. When it has not arrived, the answer
    // asks for just that one more: 30 ff yields 3. Header stays 0 if all four bytes have the top
    // bit set.
    for (std::size_t i = 0, shift = 0; i < 4; ++i, shift += 7) {
        if (bytes.size() < 2 + i) return more(2 + i);
        const std::uint8_t b = bytes[1 + i];
        remaining |= static_cast<std::size_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            header = 2 + i;
            break;
        }
    }
    if (header == 0) return fail(fmt::format("{} with a remaining length over four bytes", type_name(type)));

    const std::size_t total = header + remaining;
    // Must come before the NeedMore answer for the body, or the caller would be told to buffer a
    // packet that can only be refused.
    if (total > limit)
        return fail(fmt::format("{} packet of {} bytes over the limit of {} bytes", type_name(type), total, limit));
    if (remaining < shape.min_length || remaining > shape.max_length)
        return fail(fmt::format("{} with a remaining length of {}", type_name(type), remaining));
    if (bytes.size() < total) return more(total);
    return {PacketVerdict::Status::Complete, total, {}};
}

// Needs exactly one packet that check_packet called complete. That guarantees a length byte
// without the top bit, which ends the header loop, and the minimum body sizes read below.
Result<Incoming> decode_packet(std::span<const std::uint8_t> packet) {
    const unsigned type = packet[0] >> 4;
    const unsigned flags = packet[0] & 0x0F;
    std::size_t header = 2;
    while (packet[header - 1] & 0x80) ++header;
    const std::span<const std::uint8_t> body = packet.subspan(header);

    switch (static_cast<PacketType>(type)) {
        case PacketType::Connack:
            return Incoming{Connack{(body[0] & 1) != 0, body[1]}};
        case PacketType::Pingresp:
            return Incoming{Pingresp{}};
        case PacketType::Suback:
            // The minimum remaining length of 3 leaves at least one code after the identifier.
            return Incoming{Suback{read_u16(body, 0), body.subspan(2)}};
        case PacketType::Publish: {
            PublishIn p;
            p.qos = static_cast<std::uint8_t>((flags >> 1) & 3);
            p.retain = (flags & 1) != 0;
            p.dup = (flags & 8) != 0;
            const std::size_t topic_len = read_u16(body, 0);
            const std::size_t id_len = p.qos > 0 ? 2 : 0;
            // The topic length comes from the sender and is not covered by check_packet. Without
            // this test the views below would run past the body and the payload size would wrap. A
            // body of 4 bytes at QoS 1 announcing a topic of 3 needs 7 and is refused.
            if (body.size() < 2 + topic_len + id_len)
                return err(fmt::format("PUBLISH topic of {} bytes in a packet of {}", topic_len, body.size()));
            p.topic = std::string_view(reinterpret_cast<const char*>(body.data()) + 2, topic_len);
            if (p.topic.empty() || p.topic.find('\0') != std::string_view::npos || !utf8_valid(p.topic))
                return err(std::string("PUBLISH topic empty, with a NUL or not UTF-8"));
            if (p.qos > 0) {
                p.packet_id = read_u16(body, 2 + topic_len);
                if (p.packet_id == 0) return err(std::string("PUBLISH with packet identifier 0"));
            }
            // The payload has no length of its own: it is whatever follows the topic and
            // identifier, and may be empty.
            const std::size_t at = 2 + topic_len + id_len;
            p.payload = std::string_view(reinterpret_cast<const char*>(body.data()) + at, body.size() - at);
            return Incoming{p};
        }
        default:  // PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK: check_packet let no other type through
            return Incoming{Ack{static_cast<PacketType>(type), read_u16(body, 0)}};
    }
}

// Sizes are checked first, then summed, then written, so an error leaves no partial packet.
Result<std::string> encode_connect(const ConnectFields& f) {
    auto too_long = [](std::string_view what, std::size_t n) {
        return err(fmt::format("{} of {} bytes is longer than {} bytes", what, n, kMaxStringBytes));
    };
    if (f.client_id.size() > kMaxStringBytes) return too_long("client id", f.client_id.size());
    if (f.will) {
        if (f.will->topic.size() > kMaxStringBytes) return too_long("last will topic", f.will->topic.size());
        if (f.will->payload.size() > kMaxStringBytes) return too_long("last will payload", f.will->payload.size());
    }
    if (f.username && f.username->size() > kMaxStringBytes) return too_long("user name", f.username->size());
    // A password without a user name is left out of the packet, so its size is not judged either.
    if (f.username && f.password && f.password->size() > kMaxStringBytes)
        return too_long("password", f.password->size());

    // The 10 is the protocol name with its length (6), the level (1), the flags (1) and the
    // keep-alive (2); the 2 is the client id's length.
    std::size_t remaining = 10 + 2 + f.client_id.size();
    std::uint8_t connect_flags = f.clean_session ? 0x02 : 0x00;
    if (f.will) {
        remaining += 4 + f.will->topic.size() + f.will->payload.size();
        // A will of QoS 1 with retain adds 0x04, 0x08 and 0x20, together 0x2C.
        connect_flags |= static_cast<std::uint8_t>(0x04 | ((f.will->qos & 3) << 3) | (f.will->retain ? 0x20 : 0));
    }
    if (f.username) {
        remaining += 2 + f.username->size();
        connect_flags |= 0x80;
        if (f.password) {
            remaining += 2 + f.password->size();
            connect_flags |= 0x40;
        }
    }
    // Five texts of at most 65,537 bytes each keep the packet below kMaxPacketBytes.
    std::string out;
    out.reserve(fixed_header_size(remaining) + remaining);
    put_fixed_header(out, 0x10, remaining);
    put_text(out, "MQTT");
    out.push_back(4);  // protocol level of 3.1.1
    out.push_back(static_cast<char>(connect_flags));
    put_u16(out, f.keepalive_sec);
    put_text(out, f.client_id);
    // The receiver tells these fields apart by order and connect flags alone, so the conditions
    // here must be the same as those that set the flags.
    if (f.will) {
        put_text(out, f.will->topic);
        put_text(out, f.will->payload);
    }
    if (f.username) {
        put_text(out, *f.username);
        if (f.password) put_text(out, *f.password);
    }
    return out;
}

// Adds to the end of out, so several packets can be gathered in one buffer.
void append_publish(std::string& out, std::string_view topic, std::string_view payload, std::uint8_t qos,
                    bool retain, std::uint16_t packet_id, bool dup) {
    const std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
    // DUP is dropped at QoS 0, where the protocol does not allow it. QoS 1 sent again gives 8 + 2,
    // a first byte of 0x3A.
    const unsigned flags = (dup && qos > 0 ? 8u : 0u) | ((qos & 3u) << 1) | (retain ? 1u : 0u);
    put_fixed_header(out, static_cast<std::uint8_t>(0x30 | flags), remaining);
    put_text(out, topic);
    if (qos > 0) put_u16(out, packet_id);
    out.append(payload);
}

void append_ack(std::string& out, PacketType type, std::uint16_t packet_id) {
    // PUBREL is the one acknowledgement with required flags: 6 in the upper half and 2 in the
    // lower make 0x62.
    out.push_back(static_cast<char>((static_cast<unsigned>(type) << 4) | (type == PacketType::Pubrel ? 2 : 0)));
    out.push_back(2);
    put_u16(out, packet_id);
}

void append_subscribe(std::string& out, std::uint16_t packet_id, std::string_view topic, std::uint8_t qos) {
    // Identifier, topic length, topic and one QoS byte: a topic of 4 bytes gives 9. The low 2 in
    // 0x82 is required for SUBSCRIBE.
    put_fixed_header(out, 0x82, 2 + 2 + topic.size() + 1);
    put_u16(out, packet_id);
    put_text(out, topic);
    out.push_back(static_cast<char>(qos & 3));
}

void append_pingreq(std::string& out) {
    out.push_back(static_cast<char>(0xC0));
    out.push_back(0);
}

}  // namespace tavik::mqtt

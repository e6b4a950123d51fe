/*
 * Serialises an in-memory BACnet/IP message into a byte Writer. Control starts in bacnet_encode,
 * which writes the link and network headers and hands application messages to encode_apdu, which
 * picks an encoder by PDU type. Those encoders build service bodies from the tagged write_*
 * helpers, each of which emits a tag and then its content. The Writer is the only state passed
 * along, so call order is wire order, and only the link length is filled in afterwards. Message
 * kinds with no encoding end in a ContractViolation.
 */
#include <bit>
#include <cstring>
#include <string>

#include "bacnet_codec/codec.hpp"

namespace bacnet_codec {
namespace {

using TC = TagClass;

// Gives the smallest byte count that holds v, with a minimum of one so that zero still has a
// content byte: 255 needs 1 and 256 needs 2. Testing n < 8 first matters, because shifting a
// 64-bit value by 64 is undefined.
std::size_t unsigned_len(std::uint64_t v) {
    std::size_t n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
}

// Finds the shortest two's complement width whose range contains v. For n = 1 the range is
// -128..127, so 127 takes one byte while 128 takes two (00 80), since a lone 80 would read back as
// -128.
std::size_t signed_len(std::int64_t v) {
    std::size_t n = 1;
    // Stopping at 7 keeps the largest shift at 55 and so clear of the sign bit; whatever fits no
    // shorter width falls through with n = 8.
    while (n < 8) {
        std::int64_t lo = -(std::int64_t{1} << (8 * n - 1));
        std::int64_t hi = (std::int64_t{1} << (8 * n - 1)) - 1;
        if (v >= lo && v <= hi) break;
        ++n;
    }
    return n;
}

// Emits the low n bytes of v, most significant first: v = 0x1234 with n = 2 gives 12 34. Higher
// bytes are dropped, so n has to match both the value and the length already announced in the tag.
void push_be(Writer& w, std::uint64_t v, std::size_t n) {
    // The decrement inside the condition lets the unsigned index reach 0 without wrapping past it
    // in the body.
    for (std::size_t i = n; i-- > 0;) w.push(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Packs the type into the top 10 bits and the instance into the low 22. Type 8 with instance 1234
// becomes 0x020004D2. The masks stop an oversized field from spilling into its neighbour.
std::uint32_t raw_object_id(const ObjectId& id) { return ((id.object_type & 0x3FF) << 22) | (id.id & 0x3FFFFF); }

// Opening and closing tags bracket a constructed value and carry no content, hence length 0. Each
// open needs a close with the same number, nested in order.
void open(Writer& w, std::uint8_t n) { write_tag(w, TC::ContextSpecificOpening, n, 0); }
void close(Writer& w, std::uint8_t n) { write_tag(w, TC::ContextSpecificClosing, n, 0); }

// The float's IEEE 754 bit pattern is sent unchanged, high byte first, so 1.0 becomes 3F 80 00 00
// on any host byte order.
void write_real(Writer& w, float f) {
    write_tag(w, TC::Application, 4, 4);
    push_be(w, std::bit_cast<std::uint32_t>(f), 4);
}

void write_double(Writer& w, double d) {
    write_tag(w, TC::Application, 5, 8);
    push_be(w, std::bit_cast<std::uint64_t>(d), 8);
}

void write_context_property(Writer& w, std::uint8_t number, std::uint32_t property) {
    write_unsigned(w, TC::ContextSpecific, number, property);
}

// Writes the fixed header, then the service choice and its parameters. Context numbers identify
// the parameters to the receiver, so an absent optional is simply left out and the later numbers
// do not shift.
void encode_confirmed(Writer& w, const ConfirmedRequest& req) {
    w.push(req.max_segments != 0 ? 0x02 : 0x00);
    // Segment limit in bits 4 to 6, APDU size code in the low nibble: 6 and 5 combine to 0x65.
    w.push(static_cast<std::uint8_t>(((req.max_segments & 0x07) << 4) | (req.max_adpu & 0x0F)));
    w.push(req.invoke_id);
    if (const auto* rp = std::get_if<ReadProperty>(&req.service)) {
        w.push(12);
        write_object_id(w, TC::ContextSpecific, 0, rp->object_id);
        write_context_property(w, 1, rp->property_id);
        if (rp->array_index) write_unsigned(w, TC::ContextSpecific, 2, *rp->array_index);
    } else if (const auto* rpm = std::get_if<ReadPropertyMultiple>(&req.service)) {
        w.push(14);
        for (const auto& o : rpm->objects) {
            write_object_id(w, TC::ContextSpecific, 0, o.object_id);
            // The property list of each object sits in its own bracket, so the receiver can tell
            // where one object ends and the next begins.
            open(w, 1);
            for (auto p : o.property_ids) write_context_property(w, 0, p);
            close(w, 1);
        }
    } else if (const auto* wp = std::get_if<WriteProperty>(&req.service)) {
        w.push(15);
        write_object_id(w, TC::ContextSpecific, 0, wp->object_id);
        write_context_property(w, 1, wp->property_id);
        if (wp->array_index) write_unsigned(w, TC::ContextSpecific, 2, *wp->array_index);
        open(w, 3);
        write_application_value(w, wp->value);
        close(w, 3);
        // A missing priority, or one of 16 or above, is sent as 16, the lowest BACnet priority;
        // the field is therefore always present in the output.
        std::uint8_t priority = wp->priority && *wp->priority < 16 ? *wp->priority : 16;
        write_unsigned(w, TC::ContextSpecific, 4, priority);
    } else if (const auto* sc = std::get_if<SubscribeCov>(&req.service)) {
        w.push(5);
        write_unsigned(w, TC::ContextSpecific, 0, sc->process_id);
        write_object_id(w, TC::ContextSpecific, 1, sc->object_id);
        // A context-tagged boolean carries its value in a content byte, unlike the
        // application-tagged form, which keeps it in the tag itself.
        write_tag(w, TC::ContextSpecific, 2, 1);
        w.push(sc->issue_confirmed_notifications ? 1 : 0);
        write_unsigned(w, TC::ContextSpecific, 3, sc->lifetime_seconds);
    } else if (const auto* rr = std::get_if<ReadRange>(&req.service)) {
        w.push(26);
        write_object_id(w, TC::ContextSpecific, 0, rr->object_id);
        write_context_property(w, 1, rr->property_id);
        if (rr->array_index) write_unsigned(w, TC::ContextSpecific, 2, *rr->array_index);
        // The bracket number tells the receiver which kind of range follows: 3 for position, 6 for
        // sequence number, 7 for time. The count is signed, so it uses write_signed. If none of
        // the three is held, no range is written.
        if (const auto* p = std::get_if<ReadRangeByPosition>(&rr->request_type)) {
            open(w, 3);
            write_unsigned(w, TC::Application, 2, p->index);
            write_signed(w, TC::Application, 3, p->count);
            close(w, 3);
        } else if (const auto* s = std::get_if<ReadRangeBySequence>(&rr->request_type)) {
            open(w, 6);
            write_unsigned(w, TC::Application, 2, s->sequence_num);
            write_signed(w, TC::Application, 3, s->count);
            close(w, 6);
        } else if (const auto* t = std::get_if<ReadRangeByTime>(&rr->request_type)) {
            open(w, 7);
            write_date(w, t->date);
            write_time(w, t->time);
            write_signed(w, TC::Application, 3, t->count);
            close(w, 7);
        }
    }
}

// Unconfirmed requests have no invoke id, so the service choice directly follows the type byte. A
// Who-Is is sent without parameters.
void encode_unconfirmed(Writer& w, const UnconfirmedRequest& req) {
    w.push(0x10);
    if (std::holds_alternative<WhoIs>(req.service)) {
        w.push(8);
    } else if (const auto* iam = std::get_if<IAm>(&req.service)) {
        w.push(0);
        // I-Am parameters use application tags, which name a data type and not a role, so the
        // receiver relies on this exact order.
        write_object_id(w, TC::Application, 12, iam->device_id);
        write_unsigned(w, TC::Application, 2, iam->max_apdu);
        write_enumerated(w, iam->segmentation);
        write_unsigned(w, TC::Application, 2, iam->vendor_id);
    } else if (const auto* ts = std::get_if<TimeSynchronization>(&req.service)) {
        w.push(6);
        write_date(w, ts->date);
        write_time(w, ts->time);
    } else {
        throw ContractViolation("not yet implemented");
    }
}

// Answers a confirmed request, and invoke_id is what lets the requester match the two. Values are
// bracketed because their type and number of elements vary.
void encode_complex_ack(Writer& w, const ComplexAck& ack) {
    w.push(0x30);
    w.push(ack.invoke_id);
    if (const auto* rp = std::get_if<ReadPropertyAck>(&ack.service)) {
        w.push(12);
        write_object_id(w, TC::ContextSpecific, 0, rp->object_id);
        write_context_property(w, 1, rp->property_id);
        open(w, 3);
        if (const auto* list = std::get_if<ObjectIdList>(&rp->property_value)) {
            // A list of object ids is written as consecutive application-tagged elements with no
            // count; the closing tag marks the end, and an empty list leaves an empty bracket.
            for (const auto& id : list->object_ids) write_object_id(w, TC::Application, 12, id);
        } else {
            write_application_value(w, std::get<ApplicationDataValue>(rp->property_value));
        }
        close(w, 3);
    } else if (const auto* rpm = std::get_if<ReadPropertyMultipleAck>(&ack.service)) {
        w.push(14);
        for (const auto& o : rpm->objects_with_results) {
            write_object_id(w, TC::ContextSpecific, 0, o.object_id);
            open(w, 1);
            for (const auto& pr : o.property_results) {
                const auto* value = std::get_if<ApplicationDataValue>(&pr.value);
                // Only plain values can be encoded as results; any other alternative aborts the
                // whole message.
                if (value == nullptr) throw ContractViolation("not yet implemented");
                write_context_property(w, 2, pr.id);
                open(w, 4);
                write_application_value(w, *value);
                close(w, 4);
            }
            close(w, 1);
        }
    } else if (const auto* rr = std::get_if<ReadRangeAck>(&ack.service)) {
        w.push(26);
        write_object_id(w, TC::ContextSpecific, 0, rr->object_id);
        write_context_property(w, 1, rr->property_id);
        if (rr->array_index) write_unsigned(w, TC::ContextSpecific, 2, *rr->array_index);
        write_bit_string(w, 3, rr->result_flags);
        // The count comes from item_count and not from items.size(), so whoever fills the
        // structure must keep them in step.
        write_unsigned(w, TC::ContextSpecific, 4, rr->item_count);
        open(w, 5);
        for (const auto& item : rr->items) {
            open(w, 0);
            write_date(w, item.date);
            write_time(w, item.time);
            close(w, 0);
            open(w, 1);
            // The tag is written by hand because write_real would emit an application tag, while
            // here context number 2 marks the kind of logged value.
            write_tag(w, TC::ContextSpecific, 2, 4);
            push_be(w, std::bit_cast<std::uint32_t>(item.value), 4);
            close(w, 1);
            write_bit_string(w, 2, item.status_flags);
        }
        close(w, 5);
    }
}

// Maps the PDU variant to its encoder. The short acknowledgements and segments have fixed layouts
// and are written in place.
void encode_apdu(Writer& w, const ApplicationPdu& pdu) {
    if (const auto* c = std::get_if<ConfirmedRequest>(&pdu)) {
        encode_confirmed(w, *c);
    } else if (const auto* u = std::get_if<UnconfirmedRequest>(&pdu)) {
        encode_unconfirmed(w, *u);
    } else if (const auto* ca = std::get_if<ComplexAck>(&pdu)) {
        encode_complex_ack(w, *ca);
    } else if (const auto* sa = std::get_if<SimpleAck>(&pdu)) {
        w.push(0x20);
        w.push(sa->invoke_id);
        w.push(sa->service_choice);
    } else if (const auto* s = std::get_if<Segment>(&pdu)) {
        // The type goes in the high nibble, 0x08 marks the PDU as segmented and 0x04 says more
        // follow. Type 3 with more to come gives 0x3C.
        w.push(static_cast<std::uint8_t>((s->apdu_type << 4) | 0x08 | (s->more_follows ? 0x04 : 0)));
        w.push(s->invoke_id);
        w.push(s->sequence_number);
        w.push(s->window_size);
        w.push(s->service_choice);
        w.push(s->data);
    } else if (const auto* sk = std::get_if<SegmentAck>(&pdu)) {
        w.push(0x40);
        w.push(sk->invoke_id);
        w.push(sk->sequence_num);
        w.push(sk->proposed_window_size);
    } else {
        throw ContractViolation("not yet implemented");
    }
}

// Writes network number, address length and address. The length 6 covers the IPv4 address plus a
// two-byte port; length 0 means no station address, which in a destination stands for a broadcast
// on that network.
void write_address_fields(Writer& w, const NetworkAddress& a) {
    push_be(w, a.net, 2);
    if (a.addr) {
        w.push(6);
        w.push(a.addr->ipv4);
        push_be(w, a.addr->port, 2);
    } else {
        w.push(0);
    }
}

}  // namespace

// The length is computed first because the tag precedes the content and must state its exact size.
void write_unsigned(Writer& w, TagClass cls, std::uint8_t number, std::uint64_t value) {
    std::size_t n = unsigned_len(value);
    write_tag(w, cls, number, static_cast<std::uint32_t>(n));
    push_be(w, value, n);
}

void write_signed(Writer& w, TagClass cls, std::uint8_t number, std::int64_t value) {
    std::size_t n = signed_len(value);
    write_tag(w, cls, number, static_cast<std::uint32_t>(n));
    // The cast keeps the two's complement bits, so -1 with n = 1 goes out as FF.
    push_be(w, static_cast<std::uint64_t>(value), n);
}

void write_enumerated(Writer& w, std::uint32_t value) { write_unsigned(w, TC::Application, 9, value); }

void write_object_id(Writer& w, TagClass cls, std::uint8_t number, const ObjectId& id) {
    write_tag(w, cls, number, 4);
    push_be(w, raw_object_id(id), 4);
}

void write_date(Writer& w, const Date& d) {
    write_tag(w, TC::Application, 10, 4);
    // The year travels as an offset from 1900 in one byte: 2024 becomes 124.
    w.push(static_cast<std::uint8_t>(d.year - 1900));
    w.push(d.month);
    w.push(d.day);
    w.push(d.wday);
}

void write_time(Writer& w, const Time& t) {
    write_tag(w, TC::Application, 11, 4);
    w.push(t.hour);
    w.push(t.minute);
    w.push(t.second);
    w.push(t.hundredths);
}

void write_bit_string(Writer& w, std::uint8_t context_number, const BitString& bits) {
    // The length counts one byte more than the data, for the leading octet that states how many
    // bits of the last byte are unused. It is written as 0, so the bit count is always a multiple
    // of eight.
    write_tag(w, TC::ContextSpecific, context_number, static_cast<std::uint32_t>(bits.bits.size() + 1));
    w.push(0);
    w.push(bits.bits);
}

// Encodes one day's schedule as time and value pairs inside a single bracket. An empty day still
// produces the bracket, which keeps later days in their places.
void write_time_value_list(Writer& w, const TimeValueList& list) {
    open(w, 0);
    for (const auto& tv : list.time_values) {
        write_time(w, tv.time);
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, bool>) {
                    write_tag(w, TC::Application, 1, v ? 1 : 0);
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    // Integers here have a fixed four-byte width instead of the minimal one
                    // write_signed and write_unsigned choose, so only the low 32 bits are sent.
                    write_tag(w, TC::Application, 3, 4);
                    push_be(w, static_cast<std::uint64_t>(v), 4);
                } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                    write_tag(w, TC::Application, 2, 4);
                    push_be(w, v, 4);
                } else if constexpr (std::is_same_v<V, float>) {
                    write_real(w, v);
                } else if constexpr (std::is_same_v<V, double>) {
                    write_double(w, v);
                } else {
                    // Only the Binary kind is accepted, and its value goes out as a single byte.
                    if (v.kind != Enumerated::Kind::Binary)
                        throw ContractViolation("not implemented: " + std::to_string(v.value));
                    write_tag(w, TC::Application, 9, 1);
                    w.push(static_cast<std::uint8_t>(v.value));
                }
            },
            tv.value);
    }
    close(w, 0);
}

// Picks the application tag from the variant's held type at compile time. The last branch takes
// whatever is not listed and needs a days member, so a new alternative without one fails to
// compile until it gets its own branch.
void write_application_value(Writer& w, const ApplicationDataValue& value) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>) {
                // An application boolean has no content bytes: the tag's length field holds the
                // value, so nothing may be pushed after it.
                write_tag(w, TC::Application, 1, v ? 1 : 0);
            } else if constexpr (std::is_same_v<V, float>) {
                write_real(w, v);
            } else if constexpr (std::is_same_v<V, double>) {
                write_double(w, v);
            } else if constexpr (std::is_same_v<V, Date>) {
                write_date(w, v);
            } else if constexpr (std::is_same_v<V, Time>) {
                write_time(w, v);
            } else if constexpr (std::is_same_v<V, ObjectId>) {
                write_object_id(w, TC::Application, 12, v);
            } else if constexpr (std::is_same_v<V, CharacterString>) {
                // One byte is added to the text size for the character-set octet that comes before
                // the text.
                write_tag(w, TC::Application, 7, static_cast<std::uint32_t>(v.text.size() + 1));
                w.push(0);
                w.push(std::span(reinterpret_cast<const std::uint8_t*>(v.text.data()), v.text.size()));
            } else if constexpr (std::is_same_v<V, OctetString>) {
                write_tag(w, TC::Application, 6, static_cast<std::uint32_t>(v.octets.size()));
                w.push(v.octets);
            } else if constexpr (std::is_same_v<V, Enumerated>) {
                write_enumerated(w, v.value);
            } else if constexpr (std::is_same_v<V, BitString>) {
                write_tag(w, TC::Application, 8, static_cast<std::uint32_t>(v.bits.size() + 1));
                w.push(0);
                w.push(v.bits);
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                write_unsigned(w, TC::Application, 2, v);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                write_signed(w, TC::Application, 3, v);
            } else {
                for (const auto& day : v.days) write_time_value_list(w, day);
            }
        },
        value);
}

// Both checks run before the first push, so a rejected function or missing NPDU leaves w
// untouched. An exception from a nested encoder comes later, and the bytes written until then stay
// in w.
void bacnet_encode(const DataLink& message, Writer& w) {
    if (message.function != kOriginalUnicastNpdu && message.function != kOriginalBroadcastNpdu)
        throw ContractViolation("not yet implemented");
    if (!message.npdu) throw ContractViolation("data link without NPDU");
    // The writer may already hold data, so the length and its patch positions are taken relative
    // to this point.
    std::size_t start = w.position();
    w.push(0x81);
    w.push(message.function);
    // Two placeholder bytes for the total length, which is known only once the body has been
    // written.
    w.push(0);
    w.push(0);

    const NetworkPdu& n = *message.npdu;
    bool network_message = !std::holds_alternative<ApplicationPdu>(n.network_message);
    bool has_dst = n.dst && n.dst->network_address.net != 0;
    // 65535 is the global broadcast network, valid as a destination but not as a source, so the
    // source range stops at 65534.
    bool has_src = n.src && n.src->net >= 1 && n.src->net <= 65534;
    w.push(1);
    // The control byte announces which optional fields follow, so the same flags must drive both
    // the bits and the writes below. Priority 0 with a destination and an expected reply gives
    // 0x24.
    std::uint8_t control = static_cast<std::uint8_t>(n.message_priority) & 0x03;
    if (network_message) control |= 0x80;
    if (has_dst) control |= 0x20;
    if (has_src) control |= 0x08;
    if (n.expect_reply) control |= 0x04;
    w.push(control);
    if (has_dst) write_address_fields(w, n.dst->network_address);
    if (has_src) write_address_fields(w, *n.src);
    // The hop count belongs after the source fields, not beside the destination, though it is
    // present only when a destination is.
    if (has_dst) w.push(n.dst->hop_count);

    if (const auto* mt = std::get_if<MessageType>(&n.network_message)) {
        w.push(mt->value);
    } else if (const auto* ct = std::get_if<CustomMessageType>(&n.network_message)) {
        w.push(ct->value);
    } else {
        encode_apdu(w, std::get<ApplicationPdu>(n.network_message));
    }
    // The length includes the four link header bytes. A 300-byte message is 0x012C, patched in as
    // 01 and 2C.
    std::size_t length = w.position() - start;
    w.patch(start + 2, static_cast<std::uint8_t>(length >> 8));
    w.patch(start + 3, static_cast<std::uint8_t>(length));
}

}  // namespace bacnet_codec

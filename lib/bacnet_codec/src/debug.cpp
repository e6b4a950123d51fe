// Record-by-record renderings for the client's log lines.
#include <cstdio>
#include <sstream>

#include "bacnet_codec/codec.hpp"
#include "bacnet_codec/names.hpp"

namespace bacnet_codec {
namespace {

std::string str(std::uint64_t v) { return std::to_string(v); }

std::string octets(std::span<const std::uint8_t> b) {
    std::string s = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i != 0) s += ", ";
        s += str(b[i]);
    }
    return s + "]";
}

template <class T, class F>
std::string opt(const std::optional<T>& o, F f) {
    return o ? "Some(" + f(*o) + ")" : "None";
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string object_id(const ObjectId& id) {
    return "ObjectId { object_type: " + object_type_full_name(id.object_type) + ", id: " + str(id.id) + " }";
}

std::string addr(const Addr& a) {
    return "Addr { ipv4: " + str(a.ipv4[0]) + "." + str(a.ipv4[1]) + "." + str(a.ipv4[2]) + "." + str(a.ipv4[3]) +
           ", port: " + str(a.port) + " }";
}

std::string network_address(const NetworkAddress& n) {
    return "NetworkAddress { net: " + str(n.net) + ", addr: " + opt(n.addr, addr) + " }";
}

std::string date(const Date& d) {
    return "Date { year: " + str(d.year) + ", month: " + str(d.month) + ", day: " + str(d.day) +
           ", wday: " + str(d.wday) + " }";
}

std::string time(const Time& t) {
    return "Time { hour: " + str(t.hour) + ", minute: " + str(t.minute) + ", second: " + str(t.second) +
           ", hundredths: " + str(t.hundredths) + " }";
}

std::string named(const char* name, std::uint32_t v) { return name != nullptr ? name : "Unknown(" + str(v) + ")"; }

std::string enumerated(const Enumerated& e) {
    switch (e.kind) {
    case Enumerated::Kind::Units: return "Units(" + named(units_name(e.value), e.value) + ")";
    case Enumerated::Kind::Binary: return "Binary(" + named(binary_name(e.value), e.value) + ")";
    case Enumerated::Kind::ObjectType: return "ObjectType(" + object_type_full_name(e.value) + ")";
    case Enumerated::Kind::EventState: return "EventState(" + named(event_state_name(e.value), e.value) + ")";
    case Enumerated::Kind::NotifyType: return "NotifyType(" + named(notify_type_name(e.value), e.value) + ")";
    case Enumerated::Kind::LoggingType: return "LoggingType(" + named(logging_type_name(e.value), e.value) + ")";
    case Enumerated::Kind::Unknown: return "Unknown(" + str(e.value) + ")";
    }
    return "?";
}

std::string bit_string(const BitString& b) {
    const char* kind = b.kind == BitString::Kind::Status ? "Status"
                       : b.kind == BitString::Kind::LogBufferResult ? "LogBufferResult"
                                                                    : "Custom";
    return std::string(kind) + "(CustomBitStream { bits: " + octets(b.bits) + ", unused_bits: " + str(b.unused_bits) +
           " })";
}

std::string property(std::uint32_t p) { return property_full_name(p); }

std::string confirmed_service(const ConfirmedService& s) {
    if (const auto* rp = std::get_if<ReadProperty>(&s))
        return "ReadProperty(ReadProperty { object_id: " + object_id(rp->object_id) +
               ", property_id: " + property(rp->property_id) +
               ", array_index: " + opt(rp->array_index, [](std::uint32_t v) { return str(v); }) + " })";
    if (const auto* rpm = std::get_if<ReadPropertyMultiple>(&s)) {
        std::string out = "ReadPropertyMultiple(ReadPropertyMultiple { objects: [";
        for (std::size_t i = 0; i < rpm->objects.size(); ++i) {
            if (i != 0) out += ", ";
            out += "ReadPropertyMultipleObject { object_id: " + object_id(rpm->objects[i].object_id) +
                   ", property_ids: [";
            for (std::size_t k = 0; k < rpm->objects[i].property_ids.size(); ++k)
                out += (k != 0 ? ", " : "") + property(rpm->objects[i].property_ids[k]);
            out += "] }";
        }
        return out + "], buf: " + octets(rpm->buf) + " })";
    }
    if (const auto* wp = std::get_if<WriteProperty>(&s)) return "WriteProperty(" + debug(*wp) + ")";
    if (const auto* sc = std::get_if<SubscribeCov>(&s))
        return "SubscribeCov(SubscribeCov { process_id: " + str(sc->process_id) +
               ", object_id: " + object_id(sc->object_id) +
               ", issue_confirmed_notifications: " + (sc->issue_confirmed_notifications ? "true" : "false") +
               ", lifetime_seconds: " + str(sc->lifetime_seconds) + " })";
    const auto& rr = std::get<ReadRange>(s);
    std::string range;
    if (const auto* p = std::get_if<ReadRangeByPosition>(&rr.request_type))
        range = "ByPosition(ReadRangeByPosition { index: " + str(p->index) + ", count: " + std::to_string(p->count) + " })";
    else if (const auto* q = std::get_if<ReadRangeBySequence>(&rr.request_type))
        range = "BySequence(ReadRangeBySequence { sequence_num: " + str(q->sequence_num) +
                ", count: " + std::to_string(q->count) + " })";
    else if (const auto* t = std::get_if<ReadRangeByTime>(&rr.request_type))
        range = "ByTime(ReadRangeByTime { date: " + date(t->date) + ", time: " + time(t->time) +
                ", count: " + std::to_string(t->count) + " })";
    else
        range = "All";
    return "ReadRange(ReadRange { object_id: " + object_id(rr.object_id) + ", property_id: " + property(rr.property_id) +
           ", array_index: " + opt(rr.array_index, [](std::uint32_t v) { return str(v); }) +
           ", request_type: " + range + " })";
}

std::string unconfirmed(const UnconfirmedRequest& u) {
    if (std::holds_alternative<WhoIs>(u.service)) return "WhoIs(WhoIs)";
    if (const auto* i = std::get_if<IAm>(&u.service))
        return "IAm(IAm { device_id: " + object_id(i->device_id) + ", max_apdu: " + str(i->max_apdu) +
               ", segmentation: " + str(i->segmentation) + ", vendor_id: " + str(i->vendor_id) + " })";
    if (const auto* c = std::get_if<CovNotification>(&u.service))
        return "CovNotification(CovNotification { process_id: " + str(c->process_id) +
               ", device_id: " + object_id(c->device_id) + ", object_id: " + object_id(c->object_id) +
               ", time_remaining_seconds: " + str(c->time_remaining_seconds) +
               ", values: CovNotificationValues { buf: " + octets(c->values) + " } })";
    const auto& t = std::get<TimeSynchronization>(u.service);
    return "TimeSynchronization(TimeSynchronization { date: " + date(t.date) + ", time: " + time(t.time) + " })";
}

std::string complex_ack(const ComplexAck& a) {
    std::string service;
    if (const auto* rp = std::get_if<ReadPropertyAck>(&a.service)) {
        std::string value;
        if (const auto* list = std::get_if<ObjectIdList>(&rp->property_value))
            value = "ObjectIdList(ObjectIdList { object_ids: [], buf: " + octets(list->buf) + " })";
        else
            value = "Value(" + debug(std::get<ApplicationDataValue>(rp->property_value)) + ")";
        service = "ReadProperty(ReadPropertyAck { object_id: " + object_id(rp->object_id) +
                  ", property_id: " + property(rp->property_id) + ", property_value: " + value + " })";
    } else if (const auto* rpm = std::get_if<ReadPropertyMultipleAck>(&a.service)) {
        service = "ReadPropertyMultiple(ReadPropertyMultipleAck { objects_with_results: ReadPropertyMultipleAck { buf: " +
                  octets(rpm->buf) + " } })";
    } else {
        const auto& rr = std::get<ReadRangeAck>(a.service);
        service = "ReadRange(ReadRangeAck { object_id: " + object_id(rr.object_id) +
                  ", property_id: " + property(rr.property_id) +
                  ", array_index: " + opt(rr.array_index, [](std::uint32_t v) { return str(v); }) +
                  ", result_flags: " + bit_string(rr.result_flags) + ", item_count: " + str(rr.item_count) +
                  ", item_data: ReadRangeItems { buf: " + octets(rr.buf) + " } })";
    }
    return "ComplexAck { invoke_id: " + str(a.invoke_id) + ", service: " + service + " }";
}

}  // namespace

std::string debug(const ApplicationDataValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using V = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<V, bool>) {
                return std::string("Boolean(") + (x ? "true" : "false") + ")";
            } else if constexpr (std::is_same_v<V, float> || std::is_same_v<V, double>) {
                std::ostringstream o;
                o << x;
                return (std::is_same_v<V, float> ? "Real(" : "Double(") + o.str() + ")";
            } else if constexpr (std::is_same_v<V, Date>) {
                return "Date(" + date(x) + ")";
            } else if constexpr (std::is_same_v<V, Time>) {
                return "Time(" + time(x) + ")";
            } else if constexpr (std::is_same_v<V, ObjectId>) {
                return "ObjectId(" + object_id(x) + ")";
            } else if constexpr (std::is_same_v<V, CharacterString>) {
                return "CharacterString(" + quoted(x.text) + ")";
            } else if constexpr (std::is_same_v<V, OctetString>) {
                return "OctetString(" + octets(x.octets) + ")";
            } else if constexpr (std::is_same_v<V, Enumerated>) {
                return "Enumerated(" + enumerated(x) + ")";
            } else if constexpr (std::is_same_v<V, BitString>) {
                return "BitString(" + bit_string(x) + ")";
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                return "UnsignedInt(" + str(x) + ")";
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                return "SignedInt(" + std::to_string(x) + ")";
            } else {
                std::string out = "WeeklySchedule(WeeklySchedule {";
                static const char* days[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
                for (int i = 0; i < 7; ++i)
                    out += std::string(i ? ", " : " ") + days[i] + ": TimeValueList { time_values: [], buf: " +
                           octets(x.days[static_cast<std::size_t>(i)].buf) + " }";
                return out + " })";
            }
        },
        v);
}

std::string debug(const WriteProperty& wp) {
    return "WriteProperty { object_id: " + object_id(wp.object_id) + ", property_id: " + property(wp.property_id) +
           ", array_index: " + opt(wp.array_index, [](std::uint32_t v) { return str(v); }) +
           ", value: " + debug(wp.value) + ", priority: " + opt(wp.priority, [](std::uint8_t v) { return str(v); }) +
           " }";
}

std::string debug(const ApplicationPdu& pdu) {
    if (const auto* c = std::get_if<ConfirmedRequest>(&pdu))
        return "ConfirmedRequest(ConfirmedRequest { max_segments: " + str(c->max_segments) +
               ", max_adpu: " + str(c->max_adpu) + ", invoke_id: " + str(c->invoke_id) +
               ", sequence_num: " + str(c->sequence_num) + ", proposed_window_size: " + str(c->proposed_window_size) +
               ", service: " + confirmed_service(c->service) + " })";
    if (const auto* u = std::get_if<UnconfirmedRequest>(&pdu)) return "UnconfirmedRequest(" + unconfirmed(*u) + ")";
    if (const auto* a = std::get_if<ComplexAck>(&pdu)) return "ComplexAck(" + complex_ack(*a) + ")";
    if (const auto* s = std::get_if<SimpleAck>(&pdu))
        return "SimpleAck(SimpleAck { invoke_id: " + str(s->invoke_id) +
               ", service_choice: " + named(confirmed_service_name(s->service_choice), s->service_choice) + " })";
    if (const auto* g = std::get_if<Segment>(&pdu))
        return "Segment(Segment { apdu_type: " + str(g->apdu_type) + ", more_follows: " +
               (g->more_follows ? "true" : "false") + ", invoke_id: " + str(g->invoke_id) +
               ", sequence_number: " + str(g->sequence_number) + ", window_size: " + str(g->window_size) +
               ", service_choice: " + str(g->service_choice) + ", data: " + octets(g->data) + " })";
    if (const auto* k = std::get_if<SegmentAck>(&pdu))
        return "SegmentAck(SegmentAck { invoke_id: " + str(k->invoke_id) + ", sequence_num: " + str(k->sequence_num) +
               ", proposed_window_size: " + str(k->proposed_window_size) + " })";
    const auto& e = std::get<ConfirmedBacnetError>(pdu);
    return "Error(ConfirmedBacnetError { invoke_id: " + str(e.invoke_id) +
           ", service_choice: " + named(confirmed_service_name(e.service_choice), e.service_choice) +
           ", error_class: " + error_class_name(e.error_class) + ", error_code: " + error_code_name(e.error_code) + " })";
}

std::string debug(const DataLink& m) {
    std::string npdu = "None";
    if (m.npdu) {
        const NetworkPdu& n = *m.npdu;
        std::string message;
        if (const auto* a = std::get_if<ApplicationPdu>(&n.network_message))
            message = "Apdu(" + debug(*a) + ")";
        else if (const auto* t = std::get_if<MessageType>(&n.network_message))
            message = std::string("MessageType(") + named(network_message_name(t->value), t->value) + ")";
        else
            message = "CustomMessageType(" + str(std::get<CustomMessageType>(n.network_message).value) + ")";
        npdu = "Some(NetworkPdu { src: " + opt(n.src, network_address) + ", dst: " +
               opt(n.dst,
                   [](const DestinationAddress& d) {
                       return "DestinationAddress { network_address: " + network_address(d.network_address) +
                              ", hop_count: " + str(d.hop_count) + " }";
                   }) +
               ", expect_reply: " + (n.expect_reply ? "true" : "false") + ", message_priority: " +
               named(message_priority_name(static_cast<std::uint32_t>(n.message_priority)),
                     static_cast<std::uint32_t>(n.message_priority)) +
               ", network_message: " + message + " })";
    }
    return "DataLink { function: " + named(bvlc_function_name(m.function), m.function) + ", npdu: " + npdu + " }";
}

std::string debug(const Decoded<DataLink>& d) {
    return d.ok() ? "Ok(" + debug(d.value()) + ")" : "Err(" + to_string(d.error()) + ")";
}

}  // namespace bacnet_codec

/*
 * Turns broker packets, publish and subscribe requests, and the passing of time into bytes queued
 * in out_ and events for the caller. start queues the CONNECT, resume may then load what an
 * earlier session left, and an accepting CONNACK in receive queues those leftovers before
 * publishing opens. Two maps share packet identifiers: awaiting_ says which answer each one waits
 * for, own_ holds the publishes among them, and an entry in own_ needs one in awaiting_. Stream
 * positions counted through written_ tell end which publishes had reached the transport.
 */
#include "mqtt/session.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavik::mqtt {

namespace {

// Code 0 means accepted and is handled before this is asked; code 4, for example, puts
// BadUserNamePassword into the refusal text.
const char* connack_name(std::uint8_t code) {
    switch (code) {
        case 1: return "RefusedProtocolVersion";
        case 2: return "BadClientId";
        case 3: return "ServiceUnavailable";
        case 4: return "BadUserNamePassword";
        case 5: return "NotAuthorized";
        default: return "Unknown";
    }
}

// Packet identifiers 1..65535.
constexpr std::size_t kPacketIds = 65535;

Err<std::string> protocol_error(std::string text) { return err("Mqtt state: " + std::move(text)); }

}  // namespace

Session::Session(std::chrono::seconds keepalive, Clock::time_point now)
    : keepalive_(keepalive), last_out_(now), last_in_(now) {}

Result<Session> Session::start(const ConnectFields& fields, Clock::time_point now) {
    auto connect = encode_connect(fields);
    if (!connect) return protocol_error(connect.error());
    Session s(std::chrono::seconds(fields.keepalive_sec), now);
    s.out_ = std::move(*connect);
    return s;
}

Result<std::optional<Session::Event>> Session::receive(std::span<const std::uint8_t> packet, Clock::time_point now) {
    auto decoded = decode_packet(packet);
    if (!decoded) return protocol_error(decoded.error());
    // Any packet that decodes counts as a sign of life for the keep-alive, not just a PINGRESP;
    // one that fails to decode does not.
    last_in_ = now;

    if (!connected_) {
        const auto* connack = std::get_if<Connack>(&*decoded);
        if (connack == nullptr) return protocol_error("packet before CONNACK");
        if (connack->code != 0)
            return err(fmt::format("Connection refused, return code: `{}`", connack_name(connack->code)));
        connected_ = true;
        // Queued before the caller sees Connected, so the resent packets stand ahead of any new
        // publish.
        send_again(connack->session_present);
        return std::optional<Event>(Connected{});
    }

    using Out = std::optional<Event>;
    if (std::holds_alternative<Connack>(*decoded)) return protocol_error("second CONNACK");
    if (std::holds_alternative<Pingresp>(*decoded)) {
        ping_outstanding_ = false;
        return Out{};
    }
    if (const auto* s = std::get_if<Suback>(&*decoded)) {
        // The state is compared as well, so a SUBACK carrying the identifier of a publish cannot
        // drop that publish's entry. The event is returned either way.
        if (auto it = awaiting_.find(s->packet_id); it != awaiting_.end() && it->second == Awaiting::Suback)
            awaiting_.erase(it);
        return Out(Subscribed{s->packet_id, s->codes});
    }
    if (const auto* p = std::get_if<PublishIn>(&*decoded)) {
        // No identifier is remembered for QoS 1, so a repeated PUBLISH is acknowledged and handed
        // on again.
        if (p->qos == 1) append_ack(out_, PacketType::Puback, p->packet_id);
        if (p->qos == 2) {
            // Queued before the duplicate test, because a repeated PUBLISH needs its PUBREC again
            // even though its message is not handed on.
            append_ack(out_, PacketType::Pubrec, p->packet_id);
            if (received_qos2_.test(p->packet_id)) return Out{};  // handed on already
            received_qos2_.set(p->packet_id);
        }
        return Out(Message{p->topic, p->payload});
    }

    const Ack& ack = std::get<Ack>(*decoded);
    auto it = awaiting_.find(ack.packet_id);
    const bool known = it != awaiting_.end();
    switch (ack.type) {
        case PacketType::Puback:
            // A PUBACK for an identifier in another state, such as a QoS 2 publish waiting for
            // PUBREC, changes nothing.
            if (known && it->second == Awaiting::Puback) forget_own(it);
            break;
        case PacketType::Pubrec:
            // Released even when unknown: the broker may hold it from an earlier connection.
            if (known && it->second == Awaiting::Pubrec) it->second = Awaiting::Pubcomp;
            append_ack(out_, PacketType::Pubrel, ack.packet_id);
            break;
        case PacketType::Pubcomp:
            if (known && it->second == Awaiting::Pubcomp) forget_own(it);
            break;
        case PacketType::Pubrel:
            // The identifier may now carry a new message. An unknown one is answered with PUBCOMP
            // too, which lets a broker that repeats its PUBREL finish.
            received_qos2_.reset(ack.packet_id);
            append_ack(out_, PacketType::Pubcomp, ack.packet_id);
            break;
        default:  // UNSUBACK: never asked for
            break;
    }
    return Out{};
}

bool Session::can_publish(std::uint8_t qos) const {
    // QoS 0 needs only the connection. For QoS 1 and 2 the limits are tested before the new
    // publish is counted: with 99 in flight one more is taken, with 100 none.
    return connected_ && (qos == 0 || (inflight_ < kMaxInflight && inflight_bytes_ < kMaxInflightBytes &&
                                       awaiting_.size() < kPacketIds));
}

// The iterator must be valid and is erased last, since its key is needed to find the publish. The
// byte count has to drop by the same sizes that publish or resume added.
void Session::forget_own(std::map<std::uint16_t, Awaiting>::iterator it) {
    if (auto own = own_.find(it->first); own != own_.end()) {
        inflight_bytes_ -= own->second.publish.topic.size() + own->second.publish.payload.size();
        own_.erase(own);
        --inflight_;
    }
    awaiting_.erase(it);
}

// The map sorts by identifier, which is wrong after a wrap: publishes sent as 65535 and then 1
// would come out as 1, 65535. The order counter restores the sending order.
std::vector<std::uint16_t> Session::own_in_order() const {
    std::vector<std::pair<std::uint64_t, std::uint16_t>> by_order;
    by_order.reserve(own_.size());
    for (const auto& [id, own] : own_) by_order.emplace_back(own.order, id);
    std::sort(by_order.begin(), by_order.end());
    std::vector<std::uint16_t> ids;
    ids.reserve(by_order.size());
    for (const auto& [order, id] : by_order) ids.push_back(id);
    return ids;
}

void Session::resume(Unfinished left) {
    for (Unfinished::Own& o : left.own) {
        // Entries with identifier 0, QoS 0 or an identifier already held are skipped, so nothing
        // is counted twice.
        if (o.packet_id == 0 || o.publish.qos == 0 || own_.contains(o.packet_id)) continue;
        const Awaiting state = o.released ? Awaiting::Pubcomp : o.publish.qos == 1 ? Awaiting::Puback : Awaiting::Pubrec;
        awaiting_.insert_or_assign(o.packet_id, state);
        inflight_bytes_ += o.publish.topic.size() + o.publish.payload.size();
        ++inflight_;
        Own own;
        own.publish = std::move(o.publish);
        own.order = next_order_++;
        own.resend_due = true;
        own.went_out = o.went_out;
        own_.emplace(o.packet_id, std::move(own));
    }
    for (const std::uint16_t id : left.received_qos2) received_qos2_.set(id);
    // New identifiers go on from where the last session stopped.
    last_id_ = left.last_id;
}

void Session::send_again(bool broker_has_session) {
    // A broker without our session holds none of our identifiers: the QoS 2
    // messages it had sent are not coming again, and it may reuse their identifiers.
    if (!broker_has_session) received_qos2_.reset();
    for (const std::uint16_t id : own_in_order()) {
        Own& own = own_.at(id);
        if (!own.resend_due) continue;
        own.resend_due = false;
        Awaiting& state = awaiting_.at(id);
        if (state == Awaiting::Pubcomp) {
            // The broker still knows the message, so the PUBREL alone finishes it; the PUBLISH is
            // not repeated.
            if (broker_has_session) {
                append_ack(out_, PacketType::Pubrel, id);
                continue;
            }
            state = Awaiting::Pubrec;  // its receipt was lost with the broker's session
        }
        // Must be taken before the append, which moves the end of the output.
        own.begin = output_end();
        const Publish& p = own.publish;
        append_publish(out_, p.topic, p.payload, p.qos, p.retain, id, own.went_out);
    }
}

Session::Unfinished Session::end() {
    Unfinished left;
    for (const std::uint16_t id : own_in_order()) {
        Own& own = own_.at(id);
        Unfinished::Own o;
        o.packet_id = id;
        o.released = awaiting_.at(id) == Awaiting::Pubcomp;
        // begin is still 0 while a resend is due, so comparing it then would count the CONNECT's
        // bytes as this publish. Otherwise one byte is enough: with begin 100, written_ 100 gives
        // false and 101 gives true.
        o.went_out = own.went_out || (!own.resend_due && written_ > own.begin);
        o.publish = std::move(own.publish);
        left.own.push_back(std::move(o));
    }
    for (Unwritten& u : unwritten_) left.unwritten.push_back(std::move(u.publish));
    for (std::size_t id = 1; id < received_qos2_.size(); ++id)
        if (received_qos2_.test(id)) left.received_qos2.push_back(static_cast<std::uint16_t>(id));
    left.last_id = last_id_;
    own_.clear();
    unwritten_.clear();
    awaiting_.clear();
    received_qos2_.reset();
    inflight_ = 0;
    inflight_bytes_ = 0;
    return left;
}

std::optional<std::uint16_t> Session::take_packet_id() {
    for (std::size_t tries = 0; tries < kPacketIds; ++tries) {
        // Identifier 0 is skipped: after 65535 comes 1, and if 1 is still awaited, 2 is tried. The
        // loop tries each identifier once at most.
        last_id_ = static_cast<std::uint16_t>(last_id_ == 65535 ? 1 : last_id_ + 1);
        if (!awaiting_.contains(last_id_)) return last_id_;
    }
    return std::nullopt;
}

void Session::publish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain) {
    Publish p{std::string(topic), std::string(payload), qos, retain};
    if (qos == 0) {
        append_publish(out_, topic, payload, qos, retain, 0);
        // The end is read after the append. With 50 bytes written, 10 waiting and a packet of 20,
        // it is 80, and sent drops the copy once written_ reaches 80.
        unwritten_.push_back(Unwritten{std::move(p), output_end()});
        return;
    }
    const std::uint16_t id = *take_packet_id();  // can_publish saw one free
    awaiting_.emplace(id, qos == 1 ? Awaiting::Puback : Awaiting::Pubrec);
    Own own;
    own.order = next_order_++;
    own.begin = output_end();
    append_publish(out_, topic, payload, qos, retain, id);
    inflight_bytes_ += topic.size() + payload.size();
    ++inflight_;
    own.publish = std::move(p);
    own_.emplace(id, std::move(own));
}

Result<std::uint16_t> Session::subscribe(std::string_view topic, std::uint8_t qos) {
    if (!connected_) return err(std::string("not connected"));
    // Checked before an identifier is taken, so a refused topic leaves no entry in awaiting_.
    if (!valid_topic_filter(topic)) return err(std::string("invalid topic"));
    auto id = take_packet_id();
    if (!id) return err(std::string("no packet identifier free"));
    awaiting_.emplace(*id, Awaiting::Suback);
    append_subscribe(out_, *id, topic, qos);
    return *id;
}

void Session::sent(std::size_t n, Clock::time_point now) {
    // A write that took nothing must not count as traffic, or it would put off the next ping.
    if (n == 0) return;
    sent_ += n;
    written_ += n;
    last_out_ = now;
    while (!unwritten_.empty() && unwritten_.front().end <= written_) unwritten_.pop_front();
    // The buffer is emptied only when all of it is taken; until then sent_ marks the start of the
    // rest. written_ is never reset, so stored positions stay valid.
    if (sent_ >= out_.size()) {
        out_.clear();
        sent_ = 0;
    }
}

Session::Clock::time_point Session::next_tick() const {
    // Before the CONNACK the attempt's own time limit applies.
    if (keepalive_.count() == 0 || !connected_) return Clock::time_point::max();
    // The older time decides, so silence in either direction leads to a ping. With a keep-alive of
    // 60 s, output at 50 s and input at 10 s, the tick is due at 70 s.
    return std::min(last_out_, last_in_) + keepalive_;
}

Status Session::tick(Clock::time_point now) {
    if (now < next_tick()) return {};
    // Only a PINGRESP clears the flag; other incoming packets merely move the due time.
    if (ping_outstanding_) return err(std::string("Network timeout"));
    append_pingreq(out_);
    ping_outstanding_ = true;
    // The broker gets a whole interval to answer.
    last_in_ = now;
    last_out_ = now;
    return {};
}

}  // namespace tavik::mqtt

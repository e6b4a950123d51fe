#include "mqtt/session.hpp"

#include <fmt/format.h>

namespace tavik::mqtt {

namespace {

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
    last_in_ = now;

    if (!connected_) {
        const auto* connack = std::get_if<Connack>(&*decoded);
        if (connack == nullptr) return protocol_error("packet before CONNACK");
        if (connack->code != 0)
            return err(fmt::format("Connection refused, return code: `{}`", connack_name(connack->code)));
        connected_ = true;
        return std::optional<Event>(Connected{});
    }

    using Out = std::optional<Event>;
    if (std::holds_alternative<Connack>(*decoded)) return protocol_error("second CONNACK");
    if (std::holds_alternative<Pingresp>(*decoded)) {
        ping_outstanding_ = false;
        return Out{};
    }
    if (const auto* s = std::get_if<Suback>(&*decoded)) {
        if (auto it = awaiting_.find(s->packet_id); it != awaiting_.end() && it->second == Awaiting::Suback)
            awaiting_.erase(it);
        return Out(Subscribed{s->packet_id, s->codes});
    }
    if (const auto* p = std::get_if<PublishIn>(&*decoded)) {
        if (p->qos == 1) append_ack(out_, PacketType::Puback, p->packet_id);
        if (p->qos == 2) {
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
            if (known && it->second == Awaiting::Puback) {
                awaiting_.erase(it);
                --inflight_;
            }
            break;
        case PacketType::Pubrec:
            // Released even when unknown: the broker may hold it from an earlier connection.
            if (known && it->second == Awaiting::Pubrec) it->second = Awaiting::Pubcomp;
            append_ack(out_, PacketType::Pubrel, ack.packet_id);
            break;
        case PacketType::Pubcomp:
            if (known && it->second == Awaiting::Pubcomp) {
                awaiting_.erase(it);
                --inflight_;
            }
            break;
        case PacketType::Pubrel:
            received_qos2_.reset(ack.packet_id);
            append_ack(out_, PacketType::Pubcomp, ack.packet_id);
            break;
        default:  // UNSUBACK: never asked for
            break;
    }
    return Out{};
}

bool Session::can_publish(std::uint8_t qos) const {
    return connected_ && (qos == 0 || (inflight_ < kMaxInflight && awaiting_.size() < kPacketIds));
}

std::optional<std::uint16_t> Session::take_packet_id() {
    for (std::size_t tries = 0; tries < kPacketIds; ++tries) {
        last_id_ = static_cast<std::uint16_t>(last_id_ == 65535 ? 1 : last_id_ + 1);
        if (!awaiting_.contains(last_id_)) return last_id_;
    }
    return std::nullopt;
}

void Session::publish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain) {
    std::uint16_t id = 0;
    if (qos > 0) {
        id = *take_packet_id();  // can_publish saw one free
        awaiting_.emplace(id, qos == 1 ? Awaiting::Puback : Awaiting::Pubrec);
        ++inflight_;
    }
    append_publish(out_, topic, payload, qos, retain, id);
}

Result<std::uint16_t> Session::subscribe(std::string_view topic, std::uint8_t qos) {
    if (!connected_) return err(std::string("not connected"));
    if (!valid_topic_filter(topic)) return err(std::string("invalid topic"));
    auto id = take_packet_id();
    if (!id) return err(std::string("no packet identifier free"));
    awaiting_.emplace(*id, Awaiting::Suback);
    append_subscribe(out_, *id, topic, qos);
    return *id;
}

void Session::sent(std::size_t n, Clock::time_point now) {
    if (n == 0) return;
    sent_ += n;
    last_out_ = now;
    if (sent_ >= out_.size()) {
        out_.clear();
        sent_ = 0;
    }
}

Session::Clock::time_point Session::next_tick() const {
    // Before the CONNACK the attempt's own time limit applies.
    if (keepalive_.count() == 0 || !connected_) return Clock::time_point::max();
    return std::min(last_out_, last_in_) + keepalive_;
}

Status Session::tick(Clock::time_point now) {
    if (now < next_tick()) return {};
    if (ping_outstanding_) return err(std::string("Network timeout"));
    append_pingreq(out_);
    ping_outstanding_ = true;
    // The broker gets a whole interval to answer.
    last_in_ = now;
    last_out_ = now;
    return {};
}

}  // namespace tavik::mqtt

#include "mqtt/connection.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/clock.hpp"
#include "common/os_error.hpp"
#include "foundation/unique_fd.hpp"
#include "mqtt/packet.hpp"
#include "mqtt/payload.hpp"
#include "mqtt/session.hpp"
#include "mqtt/tls.hpp"
#include "mqtt/transport.hpp"
#include "persist/persist.hpp"

namespace tavik::mqtt {

namespace {

using Clock = Session::Clock;

// Socket reads per wake-up before requests and writes get their turn.
constexpr int kReadsPerWake = 64;

std::string suback_code(int code) {
    if (code == 0x80) return "Failure";
    return fmt::format("Success({})", qos_name(static_cast<std::uint8_t>(code)));
}

// Everything one connection attempt holds besides its session and transport;
// dropped whole when it ends.
struct Attempt {
    Attempt(MqttShared& s, std::shared_ptr<ClientHandle> h) : shared(s), handle(std::move(h)) {}
    MqttShared& shared;
    std::shared_ptr<ClientHandle> handle;
    std::size_t queued = 0;
    std::size_t ok = 0;
    std::size_t fail = 0;
    bool ready = false;
};

void report_suback(Attempt& a, int id, std::span<const std::uint8_t> codes, const char* label) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const int code = codes[i];
        if (code == 0x80) {
            mqtt_log("MQTT subscription rejected by broker",
                     fmt::format("{} pkid={} index={} code={}", label, id, i, suback_code(code)));
        } else {
            mqtt_debug_line(a.shared, fmt::format("{} confirmed pkid={} index={} code={}", label, id, i,
                                                  suback_code(code)));
        }
    }
}

void count_subscriptions(Attempt& a) {
    if (a.ready || a.ok + a.fail < a.queued) return;
    if (a.fail > 0) mqtt_log("MQTT some subscriptions rejected by broker", fmt::format("ok={} fail={}", a.ok, a.fail));
    mqtt_debug_line(a.shared, fmt::format("subscriptions complete ok={} fail={} — exposing client", a.ok, a.fail));
    a.ready = true;
    mqtt_expose_client(a.shared, a.handle);
}

void on_event(Attempt& a, const Session::Event& event) {
    if (std::holds_alternative<Session::Connected>(event)) {
        mqtt_set_connected(true);
        mqtt_debug_line(a.shared, "connected");
        if (a.queued == 0) {
            a.ready = true;
            mqtt_expose_client(a.shared, a.handle);
        }
    } else if (const auto* s = std::get_if<Session::Subscribed>(&event)) {
        if (a.ready) {
            report_suback(a, s->packet_id, s->codes, "resubscribe");
            return;
        }
        for (const std::uint8_t code : s->codes) (code == 0x80 ? a.fail : a.ok) += 1;
        report_suback(a, s->packet_id, s->codes, "subscribe");
        count_subscriptions(a);
    } else {
        const auto& m = std::get<Session::Message>(event);
        mqtt_handle_incoming(a.shared, std::string(m.topic), m.payload);
    }
}

// Hands every complete packet at the front of `bytes` to the session and its
// events on; gives how many bytes they took (the rest is the start of the next
// packet), or the failure. A packet that cannot be accepted ends the attempt
// before more of it is read.
Result<std::size_t> take_packets(std::span<const std::uint8_t> bytes, Session& session, Attempt& a) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto rest = bytes.subspan(at);
        const PacketVerdict verdict = check_packet(rest);
        if (verdict.need_more()) break;
        if (verdict.failed()) return err("Mqtt state: " + verdict.error);
        auto event = session.receive(rest.first(verdict.length), Clock::now());
        if (!event) return err(event.error());
        if (*event) on_event(a, **event);
        at += verdict.length;
    }
    return at;
}

// Reads what the socket holds, a chunk at a time, handling packets as they
// complete; `in` keeps the start of an unfinished packet between calls.
std::optional<std::string> read_input(Transport& t, std::vector<std::uint8_t>& in, Session& session, Attempt& a) {
    constexpr std::size_t kMaxInput = kMaxPacketBytes + kReadChunk;
    std::array<std::uint8_t, kReadChunk> chunk;
    for (int i = 0; i < kReadsPerWake; ++i) {
        auto got = t.read(chunk);
        if (!got) return got.error();
        if (*got == 0) break;
        const std::span<const std::uint8_t> fresh(chunk.data(), *got);
        if (in.empty()) {
            // Whole packets straight from the chunk; only a packet's start is kept.
            auto used = take_packets(fresh, session, a);
            if (!used) return used.error();
            in.assign(fresh.begin() + static_cast<std::ptrdiff_t>(*used), fresh.end());
        } else {
            const std::size_t want = in.size() + *got;
            if (in.capacity() < want) in.reserve(std::min(std::max(want, 2 * in.capacity()), kMaxInput));
            in.insert(in.end(), fresh.begin(), fresh.end());
            auto used = take_packets(in, session, a);
            if (!used) return used.error();
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*used));
        }
        if (*got < kReadChunk && !t.buffered()) break;
    }
    return std::nullopt;
}

// Gives the session the subscriptions that wait, once the broker accepted the
// connection.
void drain_requests(Session& session, Attempt& a, std::deque<Request>& waiting) {
    if (!session.connected()) return;
    while (!waiting.empty()) {
        Request& r = waiting.front();
        auto id = session.subscribe(r.topic, r.qos);
        if (!id) {
            mqtt_log("MQTT subscribe queue failed", fmt::format("topic={} err={}", r.topic, id.error()));
            if (!a.ready) {
                ++a.fail;
                count_subscriptions(a);
            }
        }
        waiting.pop_front();
        a.handle->release();
    }
}

// The ready session as the pending table's sink: it takes a publish while the
// socket has taken all but kPublishOutputBytes of what was written and the
// in-flight limit leaves room.
class SessionSink final : public PublishSink {
public:
    explicit SessionSink(Session& s) : s_(s) {}
    bool has_room(std::uint8_t qos) override {
        return s_.output().size() < kPublishOutputBytes && s_.can_publish(qos);
    }
    void publish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain) override {
        s_.publish(topic, payload, qos, retain);
    }

private:
    Session& s_;
};

std::optional<std::string> write_output(Transport& t, Session& session) {
    while (!session.output().empty()) {
        auto n = t.write(session.output());
        if (!n) return n.error();
        if (*n == 0) break;
        session.sent(*n, Clock::now());
    }
    return std::nullopt;
}

// The connect phase of an attempt, up to an open transport: the error text
// when it fails.
struct Opening {
    SslCtxPtr tls;
    ConnectFields fields;
};

std::optional<std::string> prepare(const MqttShared& shared, Opening& o) {
    const BrokerConfig& b = shared.settings.broker;
    if (b.protocol && *b.protocol != "mqtt3") mqtt_log("MQTT protocol ignored", fmt::format("protocol={}", *b.protocol));

    if (b.tls_enabled()) {
        auto ctx = build_tls_context(*b.tls, b.host);
        if (!ctx) return fmt::format("I/O: {}", ctx.error());
        o.tls = std::move(*ctx);
    }

    ConnectFields& fields = o.fields;
    fields.client_id = b.client_id;
    fields.keepalive_sec = static_cast<std::uint16_t>(b.keepalive_sec);  // 5..65535 (checked at start)
    fields.clean_session = b.clean_session;
    if (b.auth && std::holds_alternative<AuthUserpass>(*b.auth)) {
        const auto& up = std::get<AuthUserpass>(*b.auth);
        if (up.username.empty() || up.password.empty()) {
            mqtt_log("MQTT auth missing username or password");
        } else {
            fields.username = up.username;
            fields.password = up.password;
        }
    }
    if (b.lwt) {
        const auto& w = *b.lwt;
        if (!valid_publish_topic(w.topic)) return "Mqtt state: last will not accepted: invalid topic";
        fields.will = Will{w.topic, w.payload, normalise_qos(w.qos), w.retain};
    }
    return std::nullopt;
}

}  // namespace

// One attempt from connect to its first failure.
struct Connection::Live {
    Live(MqttShared& shared, std::shared_ptr<ClientHandle> handle, Session s, Clock::time_point limit)
        : a(shared, std::move(handle)), session(std::move(s)), connack_deadline(limit) {}
    Attempt a;
    Session session;
    Clock::time_point connack_deadline;
    std::unique_ptr<Transport> transport;
    std::vector<std::uint8_t> in;
    // Requests posted for this attempt that the session cannot take yet.
    std::deque<Request> waiting;
    // The worker waits on an epoll set holding the socket: for input always,
    // for room to write while output waits (the worker itself only reads).
    UniqueFd events;
    bool watching_output = false;
};

std::size_t mqtt_request_capacity(const MqttSettings& settings) { return settings.subscribe.size() + kRequestRoom; }

std::size_t mqtt_queue_capacity(const MqttSettings& settings) {
    return mqtt_request_capacity(settings) + settings.publish.size() + settings.groups.size() + kFlushStepsQueued;
}

Connection::Connection(std::shared_ptr<MqttShared> shared) : shared_(std::move(shared)) {}

Connection::~Connection() = default;

void Connection::begin_attempt() {
    MqttShared& shared = *shared_;
    const BrokerConfig& b = shared.settings.broker;
    const std::uint16_t port = b.effective_port();
    mqtt_debug_line(shared, fmt::format("connecting {}:{}", b.host, port));

    Opening o;
    if (auto failure = prepare(shared, o)) return end_attempt(*failure);
    const auto started = Clock::now();
    auto session = Session::start(o.fields, started);
    if (!session) return end_attempt(session.error());
    if (!b.clean_session) session->resume(std::exchange(carried_, {}));

    auto handle =
        std::make_shared<ClientHandle>(shared.inbox.value(), ++attempts_, mqtt_request_capacity(shared.settings));
    live_ = std::make_unique<Live>(shared, handle, std::move(*session), started + kConnackTimeout);
    Attempt& a = live_->a;
    for (const auto& [topic, mapping] : shared.settings.subscribe) {
        auto q = handle->subscribe(topic, mapping.qos);
        if (!q) {
            mqtt_log("MQTT subscribe queue failed", fmt::format("topic={} err={}", topic, q.error()));
            continue;
        }
        mqtt_debug_line(shared, fmt::format("queued subscribe topic={} qos={}", topic, qos_name(mapping.qos)));
        ++a.queued;
    }

    auto opened = Transport::open(b.host, port, o.tls.get(), live_->connack_deadline);
    if (!opened) return end_attempt(opened.error());
    live_->transport = std::move(*opened);
    live_->events.reset(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN;
    if (!live_->events || ::epoll_ctl(live_->events.get(), EPOLL_CTL_ADD, live_->transport->fd(), &watch) < 0)
        return end_attempt(fmt::format("I/O: {}", last_os_error()));
    pump();
}

bool Connection::pump() {
    Live& l = *live_;
    Session& session = l.session;
    Transport& t = *l.transport;
    if (auto st = session.tick(Clock::now()); !st) {
        end_attempt(st.error());
        return false;
    }
    if (auto failure = write_output(t, session)) {
        end_attempt(*failure);
        return false;
    }
    // New requests only while the output is out: a slow broker holds them back.
    if (!l.waiting.empty() && session.output().empty()) {
        drain_requests(session, l.a, l.waiting);
        if (auto failure = write_output(t, session)) {
            end_attempt(*failure);
            return false;
        }
    }
    // Due publishes at the pace the broker takes them: until the socket is
    // full (its writability wakes the worker) or the in-flight limit is met
    // (an acknowledgement wakes it).
    if (l.a.ready) {
        SessionSink sink(session);
        while (mqtt_drain_pending(*shared_, sink) > 0) {
            if (auto failure = write_output(t, session)) {
                end_attempt(*failure);
                return false;
            }
            if (!session.output().empty()) break;
        }
    }
    if (!session.connected() && Clock::now() >= l.connack_deadline) {
        end_attempt("Network timeout");
        return false;
    }
    return true;
}

void Connection::keep_unfinished(Session::Unfinished left) {
    // In their order; of two payloads of one topic only the newer goes back.
    const auto put_back = [this](std::vector<Session::Publish>& list) {
        std::map<std::string_view, std::size_t> last;
        for (std::size_t i = 0; i < list.size(); ++i) last[list[i].topic] = i;
        for (std::size_t i = 0; i < list.size(); ++i) {
            Session::Publish& p = list[i];
            if (last.at(p.topic) != i) continue;
            shared_->pending.put_back(p.topic, PendingPublish{std::move(p.payload), p.retain, p.qos});
        }
        list.clear();
    };
    put_back(left.unwritten);
    if (!shared_->settings.broker.clean_session) {
        // The broker keeps our session: the next one sends them again as they were.
        carried_ = std::move(left);
        return;
    }
    // A clean session starts with nothing of the last one on either side: what
    // the broker had not acknowledged goes out again as new. A QoS 2 payload
    // the broker had received but not released may so arrive twice, but is never lost.
    std::vector<Session::Publish> own;
    own.reserve(left.own.size());
    for (auto& o : left.own) own.push_back(std::move(o.publish));
    put_back(own);
}

void Connection::end_attempt(const std::string& error) {
    if (live_) {
        // Whatever is handed over from now on is refused, so it stays pending.
        live_->a.handle->close();
        keep_unfinished(live_->session.end());
        live_.reset();
    }
    mqtt_log("MQTT connection error", fmt::format("err={}", error));
    mqtt_set_last_error(error);
    mqtt_clear_client(*shared_);
    mqtt_set_connected(false);
    mqtt_debug_line(*shared_, "disconnected");
    reconnect_at_ = Clock::now() + reconnect_.next().value_or(kReconnectDelay);
}

void Connection::on_command(MqttCommand command) {
    if (auto* publisher = std::get_if<PublisherCommand>(&command)) {
        mqtt_run_publisher(*shared_, std::move(*publisher));
        if (live_ && live_->transport) pump();
        return;
    }
    auto& client = std::get<ClientCommand>(command);
    // A request of an attempt that ended goes with it.
    if (!live_ || !live_->transport || client.attempt != live_->a.handle->attempt()) return;
    live_->waiting.push_back(std::move(client.request));
    pump();
}

int Connection::descriptor() {
    if (!live_ || !live_->events) return -1;
    Live& l = *live_;
    const bool writing = !l.session.output().empty() || l.transport->wants_write();
    if (writing != l.watching_output) {
        epoll_event watch{};
        watch.events = EPOLLIN | (writing ? EPOLLOUT : 0u);
        if (::epoll_ctl(l.events.get(), EPOLL_CTL_MOD, l.transport->fd(), &watch) == 0) l.watching_output = writing;
    }
    return l.events.get();
}

void Connection::on_readable() {
    if (!live_ || !live_->transport) return;
    if (auto failure = read_input(*live_->transport, live_->in, live_->session, live_->a)) return end_attempt(*failure);
    pump();
}

std::optional<WorkerInstant> Connection::next_deadline() {
    if (!live_) return reconnect_at_;
    const Live& l = *live_;
    // Bytes the TLS layer decrypted already make no descriptor readable.
    if (l.transport && l.transport->buffered()) return Clock::now();
    if (!l.session.connected()) return l.connack_deadline;
    const Clock::time_point tick = l.session.next_tick();
    if (tick == Clock::time_point::max()) return std::nullopt;
    return tick;
}

void Connection::on_deadline(WorkerInstant /*now*/) {
    if (!live_) return begin_attempt();
    if (live_->transport && live_->transport->buffered()) {
        if (auto failure = read_input(*live_->transport, live_->in, live_->session, live_->a))
            return end_attempt(*failure);
    }
    pump();
}

void mqtt_status_set(std::string_view path, json::Value value) {
    (void)statra::store_set(path, std::move(value), false, statra::ChangeOrigin::system());
}

void mqtt_set_connected(bool connected) {
    mqtt_status_set("/mqtt/status/connected", connected);
    mqtt_status_set(connected ? "/mqtt/status/lastConnectTs" : "/mqtt/status/lastDisconnectTs", now_secs());
}

void mqtt_set_last_error(const std::string& text) { mqtt_status_set("/mqtt/status/lastError", text); }

void mqtt_handle_incoming(MqttShared& shared, const std::string& topic, std::string_view payload) {
    if (shared.settings.broker.debug)
        mqtt_debug_line(shared, fmt::format("incoming topic={} payload={}", topic, payload_preview(payload)));
    auto it = shared.settings.subscribe.find(topic);
    if (it == shared.settings.subscribe.end()) return;
    const SubscribeMapping& mapping = it->second;
    if (payload.empty()) {
        mqtt_debug_line(shared, fmt::format("empty payload topic={}", topic));
        return;
    }
    auto value = decode_payload(mapping.mode, payload);
    std::optional<std::string> failure;
    if (!value) {
        failure = value.error();
    } else {
        // Writes under "/persist" pass the same guard as every other writer.
        auto written = persist_guarded_set(mapping.model_path, std::move(*value), mapping.force,
                                           statra::ChangeOrigin::system(), true);
        if (!written) failure = written.error().message;
    }
    if (failure) {
        mqtt_log("MQTT subscribe mapping failed",
                 fmt::format("topic={} path={} err={}", topic, mapping.model_path, *failure));
        mqtt_set_last_error(*failure);
    }
}

}  // namespace tavik::mqtt

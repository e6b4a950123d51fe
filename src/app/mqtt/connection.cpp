#include "mqtt/connection.hpp"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/clock.hpp"
#include "common/os_error.hpp"
#include "mqtt/payload.hpp"
#include "mqtt/tls.hpp"
#include "persist/persist.hpp"

namespace tavik::mqtt {

namespace {

using SteadyClock = std::chrono::steady_clock;

const char* connack_name(int rc) {
    switch (rc) {
        case 1: return "RefusedProtocolVersion";
        case 2: return "BadClientId";
        case 3: return "ServiceUnavailable";
        case 4: return "BadUserNamePassword";
        case 5: return "NotAuthorized";
        default: return "Unknown";
    }
}

std::string suback_code(int code) {
    if (code == 0x80) return "Failure";
    return fmt::format("Success({})", qos_name(static_cast<std::uint8_t>(code)));
}

struct MosqFree {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};

// Everything one connection attempt holds; dropped whole when it ends.
struct Attempt {
    Attempt(MqttShared& s, std::shared_ptr<ClientHandle> h) : shared(s), handle(std::move(h)) {}
    MqttShared& shared;
    std::shared_ptr<ClientHandle> handle;
    std::size_t queued = 0;
    std::size_t ok = 0;
    std::size_t fail = 0;
    bool ready = false;
    bool connected = false;
    std::optional<std::string> error;  // the first failure seen by a callback
    std::string last_library_error;    // the library's last error log line (TLS details)
    std::set<int> inflight;            // mids of own QoS 1/2 publishes awaiting acknowledgement

    void fail_with(std::string text) {
        if (!error) error = std::move(text);
    }
};

Attempt& attempt_of(void* obj) { return *static_cast<Attempt*>(obj); }

void on_connect(mosquitto*, void* obj, int rc) {
    Attempt& a = attempt_of(obj);
    if (rc != 0) {
        a.fail_with(fmt::format("Connection refused, return code: `{}`", connack_name(rc)));
        return;
    }
    a.connected = true;
    mqtt_set_connected(true);
    mqtt_debug_line(a.shared, "connected");
    if (a.queued == 0) {
        a.ready = true;
        mqtt_expose_client(a.shared, a.handle);
    }
}

void report_suback(Attempt& a, int mid, int count, const int* codes, const char* label) {
    for (int i = 0; i < count; ++i) {
        const int code = codes[i];
        if (code == 0x80) {
            mqtt_log("MQTT subscription rejected by broker",
                     fmt::format("{} pkid={} index={} code={}", label, mid, i, suback_code(code)));
        } else {
            mqtt_debug_line(a.shared, fmt::format("{} confirmed pkid={} index={} code={}", label, mid, i,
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

void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* codes) {
    Attempt& a = attempt_of(obj);
    if (a.ready) {
        report_suback(a, mid, count, codes, "resubscribe");
        return;
    }
    for (int i = 0; i < count; ++i) (codes[i] == 0x80 ? a.fail : a.ok) += 1;
    report_suback(a, mid, count, codes, "subscribe");
    count_subscriptions(a);
}

void on_publish(mosquitto*, void* obj, int mid) { attempt_of(obj).inflight.erase(mid); }

void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    Attempt& a = attempt_of(obj);
    const std::string topic = msg->topic ? msg->topic : "";
    const auto len = static_cast<std::size_t>(msg->payloadlen > 0 ? msg->payloadlen : 0);
    const auto qos = static_cast<std::uint8_t>(msg->qos);
    if (publish_packet_size(topic.size(), len, qos) > kMaxPacketBytes) {
        mqtt_log("MQTT incoming message too large",
                 fmt::format("topic={} len={} max={}", topic, len, kMaxPacketBytes));
        return;
    }
    mqtt_handle_incoming(a.shared, topic, std::string_view(static_cast<const char*>(msg->payload), len));
}

// The library ends a session whose keep-alive expired with a plain "no
// connection" from the loop; only this callback tells why.
void on_disconnect(mosquitto*, void* obj, int rc) {
    if (rc == MOSQ_ERR_KEEPALIVE) attempt_of(obj).fail_with("Network timeout");
}

void on_log(mosquitto*, void* obj, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text) attempt_of(obj).last_library_error = text;
}

std::string error_text(const Attempt& a, int rc, int saved_errno) {
    switch (rc) {
        case MOSQ_ERR_ERRNO:
            return fmt::format("I/O: {}", saved_errno ? os_error_text(saved_errno) : "connection failed");
        case MOSQ_ERR_EAI:
            return fmt::format("I/O: failed to lookup address information: {}", mosquitto_strerror(rc));
        case MOSQ_ERR_CONN_LOST:
        case MOSQ_ERR_NO_CONN:
            return "I/O: connection closed by peer";
        case MOSQ_ERR_TLS:
        case MOSQ_ERR_TLS_HANDSHAKE: {
            std::string detail = take_openssl_error();
            if (detail.empty()) {
                // "OpenSSL Error[0]: error:..." as the library logs it: the error alone.
                detail = a.last_library_error;
                if (detail.starts_with("OpenSSL Error[")) {
                    if (auto colon = detail.find("]: "); colon != std::string::npos) detail.erase(0, colon + 3);
                }
            }
            if (detail.empty()) detail = mosquitto_strerror(rc);
            return fmt::format("TLS: {}", detail);
        }
        case MOSQ_ERR_KEEPALIVE:
            return "Network timeout";
        case MOSQ_ERR_CONN_REFUSED:
            return "Connection refused";
        default:
            return fmt::format("Mqtt state: {}", mosquitto_strerror(rc));
    }
}

// Sends what the queue holds while the session can take it: nothing before
// the broker accepted the connection, no publish beyond the in-flight limit.
void drain_requests(mosquitto* m, Attempt& a) {
    while (auto r = a.handle->pop()) {
        if (r->kind == Request::Kind::Subscribe) {
            int mid = 0;
            const int rc = mosquitto_subscribe(m, &mid, r->topic.c_str(), r->qos);
            if (rc != MOSQ_ERR_SUCCESS) {
                mqtt_log("MQTT subscribe queue failed", fmt::format("topic={} err={}", r->topic, mosquitto_strerror(rc)));
                if (!a.ready) {
                    ++a.fail;
                    count_subscriptions(a);
                }
            }
            continue;
        }
        if (r->qos > 0 && a.inflight.size() >= static_cast<std::size_t>(kMaxInflight)) {
            a.handle->push_front(std::move(*r));
            return;
        }
        int mid = 0;
        const int rc = mosquitto_publish(m, &mid, r->topic.c_str(), static_cast<int>(r->payload.size()),
                                         r->payload.data(), r->qos, r->retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            mqtt_debug_line(a.shared, fmt::format("publish failed topic={} err={}", r->topic, mosquitto_strerror(rc)));
        } else if (r->qos > 0) {
            a.inflight.insert(mid);
        }
    }
}

bool can_send(const Attempt& a) {
    return a.connected && a.inflight.size() < static_cast<std::size_t>(kMaxInflight);
}

// How long the loop may wait on its socket and queue before the client's own
// housekeeping (mosquitto_loop_misc) runs. Before the broker has answered, once a
// second for the connect time-out; then a quarter of the keep-alive, so that a
// ping goes out at most that late (brokers allow one and a half keep-alives) and
// an unanswered ping is noticed; without keep-alive, once a minute.
int housekeeping_ms(bool connected, std::uint64_t keepalive_sec) {
    if (!connected) return 1000;
    if (keepalive_sec == 0) return 60'000;
    return static_cast<int>(std::clamp<std::uint64_t>(keepalive_sec, 4, 240) * 250);
}

// One attempt from connect to its first failure; gives the error text.
std::string run_attempt(MqttShared& shared) {
    const BrokerConfig& b = shared.settings.broker;
    const std::uint16_t port = b.effective_port();
    mqtt_debug_line(shared, fmt::format("connecting {}:{}", b.host, port));

    if (b.protocol && *b.protocol != "mqtt3") mqtt_log("MQTT protocol ignored", fmt::format("protocol={}", *b.protocol));

    SslCtxPtr tls;
    if (b.tls_enabled()) {
        auto ctx = build_tls_context(*b.tls, b.host);
        if (!ctx) return fmt::format("I/O: {}", ctx.error());
        tls = std::move(*ctx);
    }

    Attempt a(shared, std::make_shared<ClientHandle>(shared.settings.subscribe.size() + 10));
    // Whatever is handed over after the session ends is refused, so it stays pending.
    struct CloseOnExit {
        ClientHandle& handle;
        ~CloseOnExit() { handle.close(); }
    } close_on_exit{*a.handle};
    std::unique_ptr<mosquitto, MosqFree> m(mosquitto_new(b.client_id.c_str(), b.clean_session, &a));
    if (!m) return fmt::format("Mqtt state: {}", os_error_text(errno));
    mosquitto_int_option(m.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(m.get(), kMaxInflight);
    mosquitto_connect_callback_set(m.get(), on_connect);
    mosquitto_subscribe_callback_set(m.get(), on_subscribe);
    mosquitto_publish_callback_set(m.get(), on_publish);
    mosquitto_message_callback_set(m.get(), on_message);
    mosquitto_disconnect_callback_set(m.get(), on_disconnect);
    mosquitto_log_callback_set(m.get(), on_log);

    if (b.auth && std::holds_alternative<AuthUserpass>(*b.auth)) {
        const auto& up = std::get<AuthUserpass>(*b.auth);
        if (up.username.empty() || up.password.empty()) {
            mqtt_log("MQTT auth missing username or password");
        } else if (int rc = mosquitto_username_pw_set(m.get(), up.username.c_str(), up.password.c_str()); rc) {
            return fmt::format("Mqtt state: {}", mosquitto_strerror(rc));
        }
    }
    if (b.lwt) {
        const auto& w = *b.lwt;
        const int rc = mosquitto_will_set(m.get(), w.topic.c_str(), static_cast<int>(w.payload.size()),
                                          w.payload.data(), normalise_qos(w.qos), w.retain);
        if (rc) return fmt::format("Mqtt state: last will not accepted: {}", mosquitto_strerror(rc));
    }
    if (tls) {
        // Our context as it is: the library's defaults would want a CA file on disk.
        mosquitto_int_option(m.get(), MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        if (int rc = mosquitto_void_option(m.get(), MOSQ_OPT_SSL_CTX, tls.get()); rc)
            return fmt::format("TLS: {}", mosquitto_strerror(rc));
    }

    for (const auto& [topic, mapping] : shared.settings.subscribe) {
        auto q = a.handle->subscribe(topic, mapping.qos);
        if (!q) {
            mqtt_log("MQTT subscribe queue failed", fmt::format("topic={} err={}", topic, q.error()));
            continue;
        }
        mqtt_debug_line(shared, fmt::format("queued subscribe topic={} qos={}", topic, qos_name(mapping.qos)));
        ++a.queued;
    }

    const auto started = SteadyClock::now();
    errno = 0;
    int rc = mosquitto_connect_async(m.get(), b.host.c_str(), port, static_cast<int>(b.keepalive_sec));
    if (rc != MOSQ_ERR_SUCCESS) return error_text(a, rc, errno);

    for (;;) {
        const int sock = mosquitto_socket(m.get());
        if (sock < 0) return a.error.value_or("I/O: connection closed by peer");
        SSL* ssl = static_cast<SSL*>(mosquitto_ssl_get(m.get()));
        const bool buffered = ssl != nullptr && SSL_pending(ssl) > 0;
        const bool sending = can_send(a) && !mosquitto_want_write(m.get());
        pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(m.get()) ? POLLOUT : 0)), 0},
                         {a.handle->wake_fd(), static_cast<short>(sending ? POLLIN : 0), 0}};
        const int n = ::poll(fds, 2, buffered ? 0 : housekeeping_ms(a.connected, b.keepalive_sec));
        if (n < 0 && errno != EINTR) return fmt::format("I/O: {}", last_os_error());

        if (buffered || (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)))) {
            errno = 0;
            rc = mosquitto_loop_read(m.get(), 64);
            if (a.error) return *a.error;
            if (rc != MOSQ_ERR_SUCCESS) return error_text(a, rc, errno);
        }
        if (n > 0 && (fds[0].revents & POLLOUT)) {
            errno = 0;
            rc = mosquitto_loop_write(m.get(), 64);
            if (rc != MOSQ_ERR_SUCCESS) return a.error.value_or(error_text(a, rc, errno));
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
            drain_requests(m.get(), a);
            if (mosquitto_want_write(m.get())) {
                errno = 0;
                rc = mosquitto_loop_write(m.get(), 64);
                if (rc != MOSQ_ERR_SUCCESS) return a.error.value_or(error_text(a, rc, errno));
            }
        }
        rc = mosquitto_loop_misc(m.get());
        if (a.error) return *a.error;
        if (rc != MOSQ_ERR_SUCCESS) return error_text(a, rc, errno);
        if (!a.connected && SteadyClock::now() - started > kConnackTimeout) return "Network timeout";
    }
}

}  // namespace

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

void mqtt_connection_thread(std::shared_ptr<MqttShared> shared) {
    static std::once_flag init;
    std::call_once(init, [] { mosquitto_lib_init(); });
    for (;;) {
        std::string error = run_attempt(*shared);
        mqtt_log("MQTT connection error", fmt::format("err={}", error));
        mqtt_set_last_error(error);
        mqtt_clear_client(*shared);
        mqtt_set_connected(false);
        mqtt_debug_line(*shared, "disconnected");
        std::this_thread::sleep_for(kReconnectDelay);
    }
}

}  // namespace tavik::mqtt

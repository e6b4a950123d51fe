#include "modem/session.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/thread.hpp"
#include "foundation/ascii.hpp"
#include "modem/status.hpp"
#include "statra/store.hpp"

namespace tavik::modem {

namespace {

using statra::Value;

std::string sub_path(std::string_view leaf) {
    std::string path(kModemPath);
    path += '/';
    path += leaf;
    return path;
}

// An identity value that may be missing: the failure is printed, the value stays none.
std::optional<std::string> optional_query(ModemPort& port, std::string_view command, std::string_view name,
                                          const UrcHandler& handler, const ModemEnv& env) {
    auto answer = modem_command(port, command, env.timings.command, handler);
    if (!answer) {
        env.print(fmt::format("[modem] {} failed: {}\n", name, answer.error().text()));
        return std::nullopt;
    }
    auto line = first_line(*answer, name);
    if (!line) {
        env.print(fmt::format("[modem] missing {}: {}\n", name, line.error().text()));
        return std::nullopt;
    }
    return std::move(*line);
}

Result<ModemIdentity, ModemError> read_identity(ModemPort& port, const UrcHandler& handler,
                                                const ModemEnv& env) {
    ModemIdentity id;
    struct Item {
        const char* command;
        const char* name;
        std::string* value;
    };
    for (const Item& item : {Item{"AT+CGMI", "brand", &id.brand}, Item{"AT+GMM", "model", &id.model},
                             Item{"AT+CGMR", "firmware", &id.firmware}, Item{"AT+GSN", "imei", &id.imei}}) {
        auto answer = modem_command(port, item.command, env.timings.command, handler);
        if (!answer) return Err{answer.error()};
        auto line = first_line(*answer, item.name);
        if (!line) return Err{line.error()};
        *item.value = std::move(*line);
    }
    auto answer = modem_command(port, "AT+CPIN?", env.timings.sim_query, handler);
    if (!answer) return Err{answer.error()};
    auto line = first_line(*answer, "sim status");
    if (!line) return Err{line.error()};
    id.sim_status = parse_cpin(*line);
    id.sim_ready = iequals(id.sim_status, "READY");
    if (id.sim_ready) {
        if (auto iccid = optional_query(port, "AT+QCCID", "iccid", handler, env)) id.iccid = parse_iccid(*iccid);
        id.imsi = optional_query(port, "AT+CIMI", "imsi", handler, env);
    }
    return id;
}

Value identity_document(const ModemIdentity& id, const ModemStatus& status, uint64_t now) {
    auto text_or_null = [](const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); };
    Value sim = Value::object();
    sim["ready"] = id.sim_ready;
    sim["status"] = id.sim_status;
    sim["iccid"] = text_or_null(id.iccid);
    sim["imsi"] = text_or_null(id.imsi);
    Value doc = Value::object();
    doc["lastSeen"] = now;
    doc["port"] = kModemDevice;
    doc["brand"] = id.brand;
    doc["model"] = id.model;
    doc["firmware"] = id.firmware;
    doc["imei"] = id.imei;
    doc["sim"] = std::move(sim);
    doc["network"] = network_json(status);
    doc["signal"] = Value{{"qcsq", qcsq_json(status)}};
    return doc;
}

// Reads every stored message the modem lists, and every one announced meanwhile,
// before the store is cleared: nothing that arrived while no session ran is lost.
Result<void, ModemError> drain_message_store(ModemPort& port, UrcState& urc, const UrcHandler& handler,
                                             const ModemEnv& env) {
    // Shows each header's body length, which lets a body line "OK" be read as text.
    (void)modem_command(port, "AT+CSDH=1", env.timings.command, handler);
    auto listed = read_stored_messages(port, "AT+CMGL=\"ALL\"", true, env.timings.listing, handler);
    if (listed) {
        for (const StoredSms& sms : *listed)
            if (sms.header.index) urc.add_pending(*sms.header.index);
    }
    bool all_read = bool(listed);
    while (auto index = urc.take_pending()) all_read = read_stored_sms(port, handler, *index, env) && all_read;
    // A message that could not be read stays in the store (the modem may already
    // count it as read), for the next session to try again.
    if (!all_read) return {};
    // Read, sent and unsent messages go; an unread one that came in meanwhile stays
    // for its own announcement.
    auto wiped = modem_command(port, "AT+CMGD=1,3", env.timings.command, handler);
    if (!wiped) return Err{wiped.error()};
    return {};
}

}  // namespace

ModemEnv ModemEnv::production() {
    ModemEnv env;
    env.set = [](const std::string& path, Value value, bool force) {
        (void)statra::store_set(path, std::move(value), force, statra::ChangeOrigin::system());
    };
    env.print = console_out;
    env.now_secs = [] { return tavik::now_secs(); };
    return env;
}

ModemError modem_session(SmsChannel& channel, std::deque<QueuedSms>& queue, uint8_t& link_state,
                         const ModemEnv& env) {
    auto opened = open_modem_port();
    if (!opened) return opened.error();
    ModemPort& port = *opened;
    port.set_print(env.print);
    const ModemTimings& t = env.timings;

    UrcState urc;
    const CallerSink on_caller = [&env](const std::string& number) {
        env.set(sub_path("call"), Value{{"lastNumber", number}, {"lastAt", env.now_secs()}}, true);
    };
    const UrcHandler handler = [&urc, &on_caller](std::string_view line) {
        return handle_unsolicited(urc, line, on_caller);
    };

    // Ends a message entry a previous run may have left open.
    (void)write_raw(port, "\x1A\r\n");
    (void)modem_command(port, "AT", t.command, handler);
    for (const char* command : {"ATE0", "AT+CLIP=1", "AT+CMGF=1", "AT+CSCS=\"IRA\"", "AT+CNMI=2,1,0,0,0"}) {
        auto r = modem_command(port, command, t.command, handler);
        if (!r) return r.error();
    }
    if (auto r = drain_message_store(port, urc, handler, env); !r) return r.error();

    auto identity = read_identity(port, handler, env);
    if (!identity) return identity.error();
    ModemStatus status = read_modem_status(port, handler, env);
    env.set(kModemPath, identity_document(*identity, status, env.now_secs()), false);
    if (link_state != kLinkConnected) {
        env.print("[modem] connected\n");
        link_state = kLinkConnected;
    }
    auto poll_deadline = Clock::now() + t.poll;

    std::string raw;
    for (;;) {
        auto wake_at = poll_deadline;
        if (!queue.empty() && queue.front().due < wake_at) wake_at = queue.front().due;
        // A call or message noted during a command (or the setup) is served now,
        // not after the next idle wait.
        if (urc.hang_up || !urc.pending_reads.empty()) wake_at = Clock::now();

        SmsRequest request;
        switch (channel.try_receive(request)) {
            case SmsChannel::Take::Closed: return ModemError::message("sms_channel_closed");
            case SmsChannel::Take::Request:
                queue.push_back({std::move(request), 0, Clock::now()});
                env.set(kSmsOutgoingPath, nullptr, false);
                break;
            case SmsChannel::Take::Empty:
                for (;;) {
                    auto r = port.read_line(raw, wake_at, channel.wake_fd());
                    if (!r) return r.error();
                    if (*r != LineWait::Line) break;
                    const std::string_view line = trim_ascii(raw);
                    if (line.empty()) continue;
                    (void)handler(line);
                    break;
                }
                break;
        }

        if (Clock::now() >= poll_deadline) {
            if (auto r = modem_command(port, "AT", t.command, handler); !r) return r.error();
            status = read_modem_status(port, handler, env);
            env.set(sub_path("signal"), Value{{"qcsq", qcsq_json(status)}}, false);
            env.set(sub_path("network"), network_json(status), false);
            env.set(sub_path("lastSeen"), env.now_secs(), false);
            poll_deadline = Clock::now() + t.poll;
        }
        if (!queue.empty() && queue.front().due <= Clock::now()) {
            QueuedSms entry = std::move(queue.front());
            queue.pop_front();
            send_queued_sms(port, handler, std::move(entry), Clock::now(), queue, env);
        }
        if (urc.hang_up) {
            urc.hang_up = false;
            (void)modem_command(port, "ATH", t.command, handler);
        }
        while (auto index = urc.take_pending()) read_stored_sms(port, handler, *index, env);
    }
}

void run_modem_supervisor(SmsChannel& channel, const ModemEnv& env, const std::function<bool()>& keep_going) {
    uint8_t link_state = kLinkUnknown;
    // Lives across sessions: a message waiting for its attempt survives the modem
    // going away and coming back.
    std::deque<QueuedSms> queue;
    for (;;) {
        ModemError error = modem_session(channel, queue, link_state, env);
        if (link_state != kLinkOutage) {
            env.print(fmt::format("[modem] disconnected: {}\n", error.text()));
            link_state = kLinkOutage;
        }
        env.set(kModemPath, nullptr, false);
        if (!keep_going()) return;
        std::this_thread::sleep_for(env.timings.reconnect);
    }
}

void modem_task() {
    auto channel = std::make_shared<SmsChannel>();
    set_sms_sender(channel);
    static std::mutex subscribed_mutex;
    static bool subscribed = false;
    {
        std::lock_guard lock(subscribed_mutex);
        if (!subscribed) {
            statra::store_subscribe(kSmsOutgoingPath,
                                    [](const std::string&, const Value&, const Value& new_value,
                                       const statra::ChangeOrigin&, const statra::Context&) {
                                        modem_sms_outgoing(new_value);
                                    });
            for (const char* member : {"/number", "/text"})
                statra::store_subscribe(std::string(kSmsOutgoingPath) + member,
                                        [](const std::string&, const Value&, const Value& new_value,
                                           const statra::ChangeOrigin&, const statra::Context&) {
                                            modem_sms_outgoing_member(new_value);
                                        });
            subscribed = true;
        }
    }
    spawn_named("modem", [channel] {
        const ModemEnv env = ModemEnv::production();
        run_modem_supervisor(*channel, env, [] { return true; });
    }).detach();
}

}  // namespace tavik::modem

#include "modem/session.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "device_env/device_env_production.hpp"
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
                                          const UrcHandler& handler, const DeviceEnv& env,
                                          const ModemTimings& timings) {
    auto answer = modem_command(port, command, timings.command, handler);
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
                                                const DeviceEnv& env, const ModemTimings& timings) {
    ModemIdentity id;
    struct Item {
        const char* command;
        const char* name;
        std::string* value;
    };
    for (const Item& item : {Item{"AT+CGMI", "brand", &id.brand}, Item{"AT+GMM", "model", &id.model},
                             Item{"AT+CGMR", "firmware", &id.firmware}, Item{"AT+GSN", "imei", &id.imei}}) {
        auto answer = modem_command(port, item.command, timings.command, handler);
        if (!answer) return Err{answer.error()};
        auto line = first_line(*answer, item.name);
        if (!line) return Err{line.error()};
        *item.value = std::move(*line);
    }
    auto answer = modem_command(port, "AT+CPIN?", timings.sim_query, handler);
    if (!answer) return Err{answer.error()};
    auto line = first_line(*answer, "sim status");
    if (!line) return Err{line.error()};
    id.sim_status = parse_cpin(*line);
    id.sim_ready = iequals(id.sim_status, "READY");
    if (id.sim_ready) {
        if (auto iccid = optional_query(port, "AT+QCCID", "iccid", handler, env, timings))
            id.iccid = parse_iccid(*iccid);
        id.imsi = optional_query(port, "AT+CIMI", "imsi", handler, env, timings);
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
                                             const DeviceEnv& env, const ModemTimings& timings) {
    // Shows each header's body length, which lets a body line "OK" be read as text.
    (void)modem_command(port, "AT+CSDH=1", timings.command, handler);
    auto listed = read_stored_messages(port, "AT+CMGL=\"ALL\"", true, timings.listing, handler);
    if (listed) {
        for (const StoredSms& sms : *listed)
            if (sms.header.index) urc.add_pending(*sms.header.index);
    }
    bool all_read = bool(listed);
    while (auto index = urc.take_pending()) all_read = read_stored_sms(port, handler, *index, env, timings) && all_read;
    // A message that could not be read stays in the store (the modem may already
    // count it as read), for the next session to try again.
    if (!all_read) return {};
    // Read, sent and unsent messages go; an unread one that came in meanwhile stays
    // for its own announcement.
    auto wiped = modem_command(port, "AT+CMGD=1,3", timings.command, handler);
    if (!wiped) return Err{wiped.error()};
    return {};
}

}  // namespace

// The port and what one session keeps beside it.
struct ModemSupervisor::Session {
    explicit Session(ModemPort p) : port(std::move(p)) {}
    ModemPort port;
    UrcState urc;
    CallerSink on_caller;
    UrcHandler handler;
    ModemStatus status;
    Clock::time_point poll_deadline{};
    std::string raw;
};

ModemSupervisor::ModemSupervisor(DeviceEnv env, ModemSupervisorOptions options)
    : env_(std::move(env)),
      timings_(options.timings),
      backlog_(std::move(options.backlog)),
      open_(options.open ? std::move(options.open) : open_modem_port) {}

ModemSupervisor::~ModemSupervisor() = default;

void ModemSupervisor::begin_session() {
    auto opened = open_();
    if (!opened) return end_session(opened.error());
    live_ = std::make_unique<Session>(std::move(*opened));
    Session& s = *live_;
    const DeviceEnv& env = env_;
    const ModemTimings& t = timings_;
    ModemPort& port = s.port;
    port.set_print(env.print);
    s.on_caller = [&env](const std::string& number) {
        env.set(sub_path("call"), Value{{"lastNumber", number}, {"lastAt", env.now_secs()}}, true);
    };
    s.handler = [&s](std::string_view line) { return handle_unsolicited(s.urc, line, s.on_caller); };
    const UrcHandler& handler = s.handler;

    // Ends a message entry a previous run may have left open.
    (void)write_raw(port, "\x1A\r\n");
    (void)modem_command(port, "AT", t.command, handler);
    for (const char* command : {"ATE0", "AT+CLIP=1", "AT+CMGF=1", "AT+CSCS=\"IRA\"", "AT+CNMI=2,1,0,0,0"}) {
        auto r = modem_command(port, command, t.command, handler);
        if (!r) return end_session(r.error());
    }
    if (auto r = drain_message_store(port, s.urc, handler, env, t); !r) return end_session(r.error());

    auto identity = read_identity(port, handler, env, t);
    if (!identity) return end_session(identity.error());
    s.status = read_modem_status(port, handler, env, t);
    // The drop count belongs to the modem's status from its first document on
    // (0 until a request finds no room), as a bus's job drops do.
    const std::uint64_t dropped = sms_dropped_count();
    Value doc = identity_document(*identity, s.status, env.now_secs());
    doc["smsDropped"] = dropped;
    env.set(kModemPath, std::move(doc), false);
    // A drop counted meanwhile set its count before the document replaced it.
    if (const std::uint64_t now = sms_dropped_count(); now != dropped) env.set(kSmsDroppedPath, now, false);
    if (link_state_ != kLinkConnected) {
        env.print("[modem] connected\n");
        link_state_ = kLinkConnected;
    }
    s.poll_deadline = env_.now() + t.poll;
    // A call or message noted during the setup is served now.
    if (!serve()) return;
    while (live_ && !arrived_.empty()) {
        SmsRequest request = std::move(arrived_.front());
        arrived_.pop_front();
        accept(std::move(request));
    }
}

void ModemSupervisor::end_session(const ModemError& error) {
    live_.reset();
    if (link_state_ != kLinkOutage) {
        env_.print(fmt::format("[modem] disconnected: {}\n", error.text()));
        link_state_ = kLinkOutage;
    }
    env_.set(kModemPath, nullptr, false);
    if (const std::uint64_t dropped = sms_dropped_count()) env_.set(kSmsDroppedPath, dropped, false);
    reconnect_at_ = env_.now() + timings_.reconnect;
}

void ModemSupervisor::accept(SmsRequest request) {
    queue_.push_back({std::move(request), 0, env_.now()});
    env_.set(kSmsOutgoingPath, nullptr, false);
    (void)serve();
}

bool ModemSupervisor::serve() {
    Session& s = *live_;
    const DeviceEnv& env = env_;
    const ModemTimings& t = timings_;
    ModemPort& port = s.port;
    const UrcHandler& handler = s.handler;
    if (env_.now() >= s.poll_deadline) {
        if (auto r = modem_command(port, "AT", t.command, handler); !r) {
            end_session(r.error());
            return false;
        }
        s.status = read_modem_status(port, handler, env, t);
        env.set(sub_path("signal"), Value{{"qcsq", qcsq_json(s.status)}}, false);
        env.set(sub_path("network"), network_json(s.status), false);
        env.set(sub_path("lastSeen"), env.now_secs(), false);
        s.poll_deadline = env_.now() + t.poll;
    }
    if (!queue_.empty() && queue_.front().due <= env_.now()) {
        QueuedSms entry = std::move(queue_.front());
        queue_.pop_front();
        const std::size_t cost = SmsBacklog::cost(entry.request);
        if (send_queued_sms(port, handler, std::move(entry), env_.now(), queue_, env, t) && backlog_)
            backlog_->release(cost);
    }
    if (s.urc.hang_up) {
        s.urc.hang_up = false;
        (void)modem_command(port, "ATH", t.command, handler);
    }
    while (auto index = s.urc.take_pending()) read_stored_sms(port, handler, *index, env, t);
    return true;
}

void ModemSupervisor::take_lines() {
    while (live_) {
        Session& s = *live_;
        // A deadline already passed: only what has come is read.
        auto r = s.port.read_line(s.raw, Clock::time_point{});
        if (!r) return end_session(r.error());
        if (*r != LineWait::Line) return;
        const std::string_view line = trim_ascii(s.raw);
        if (line.empty()) continue;
        (void)s.handler(line);
        if (!serve()) return;
    }
}

void ModemSupervisor::on_command(SmsRequest request) {
    if (!live_) {
        arrived_.push_back(std::move(request));
        return;
    }
    accept(std::move(request));
}

int ModemSupervisor::descriptor() { return live_ ? live_->port.descriptor() : -1; }

void ModemSupervisor::on_readable() { take_lines(); }

std::optional<WorkerInstant> ModemSupervisor::next_deadline() {
    if (!live_) return reconnect_at_;
    const Session& s = *live_;
    // A call or message noted during a command, or a line read along with an
    // answer, is served now.
    if (s.urc.hang_up || !s.urc.pending_reads.empty() || s.port.line_waiting()) return env_.now();
    Clock::time_point at = s.poll_deadline;
    if (!queue_.empty()) at = std::min(at, queue_.front().due);
    return at;
}

void ModemSupervisor::on_deadline(WorkerInstant /*now*/) {
    if (!live_) return begin_session();
    if (live_->port.line_waiting()) return take_lines();
    (void)serve();
}

Status modem_start() {
    static std::mutex started_mutex;
    static bool started = false;
    std::lock_guard lock(started_mutex);
    if (started) return {};
    DeviceEnv env = production_device_env(statra::ChangeOrigin::system(), LogSource::Rules);
    // The modem has no log source of its own and writes no records: its lines go to the console.
    env.log = [](std::string, std::optional<std::string>) {};
    // The supervisor and its worker live as long as the process: never stopped, never freed.
    auto backlog = std::make_shared<SmsBacklog>();
    auto supervisor = std::make_unique<ModemSupervisor>(env, ModemSupervisorOptions{.timings = {}, .backlog = backlog, .open = {}});
    auto worker = std::make_unique<DeviceWorker<SmsRequest>>(
        *supervisor,
        DeviceWorker<SmsRequest>::Options{.name = "modem", .capacity = kSmsQueueCapacity, .now = env.now});
    set_sms_sender(worker->poster(), backlog, env);
    statra::store_subscribe(kSmsOutgoingPath, [](const std::string&, const Value&, const Value& new_value,
                                                 const statra::ChangeOrigin&, const statra::Context&) {
        modem_sms_outgoing(new_value);
    });
    for (const char* member : {"/number", "/text"})
        statra::store_subscribe(std::string(kSmsOutgoingPath) + member,
                                [](const std::string&, const Value&, const Value& new_value,
                                   const statra::ChangeOrigin&,
                                   const statra::Context&) { modem_sms_outgoing_member(new_value); });
    started = true;
    if (auto running = worker->start(); !running) return running;
    (void)supervisor.release();
    (void)worker.release();
    return {};
}

}  // namespace tavik::modem

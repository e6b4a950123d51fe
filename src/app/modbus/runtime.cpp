#include "modbus/runtime.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "device_env/device_env_production.hpp"
#include "modbus/read_decode.hpp"
#include "modbus/tx_queue.hpp"
#include "statra/store.hpp"

namespace tavik::modbus {

std::string_view bus_tag(BusKind kind) { return kind == BusKind::Rtu ? "modbus-rtu" : "modbus-tcp"; }

LogSource log_source(BusKind kind) { return kind == BusKind::Rtu ? LogSource::ModbusRtu : LogSource::ModbusTcp; }

RegisterRuntime make_register_runtime(const ModbusDefinitionRegisterConf& def, const ModbusDevice& device) {
    RegisterRuntime rt;
    rt.definition = def;
    const uint64_t ms = def.poll_frequency.value_or(0);
    // Far beyond any sensible interval, and safe from overflow in duration arithmetic.
    constexpr uint64_t cap = uint64_t{1} << 50;
    rt.poll_interval = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, cap)));
    rt.device_id = device.id;
    rt.name = def.name;
    rt.scaled = is_scaled(def);
    rt.unit = device.address;
    return rt;
}

namespace {


std::string fc_name(const RegisterRuntime& rt) { return function_name(read_function(rt.definition.register_type)); }

std::string head(const RegisterRuntime& rt) {
    return fmt::format("id={} path={} unit={} fc={} reg={}", rt.device_id, rt.name, rt.unit, fc_name(rt),
                       rt.definition.register_address);
}

double scale(const RegisterRuntime& rt, double raw) {
    return raw * rt.definition.multiplier.value_or(1.0) + rt.definition.offset.value_or(0.0);
}

}  // namespace

DeviceEnv modbus_device_env(BusKind kind) {
    DeviceEnv env = production_device_env(statra::ChangeOrigin::modbus(0), log_source(kind));
    // The device a value belongs to is the change's origin, so that its own
    // write subscriptions do not take the value for a write to send back.
    env.set = [](const std::string& path, nlohmann::json value, bool force) {
        uint64_t device_id = 0;
        if (value.is_object() && value.size() == 1) {
            const std::string& key = value.begin().key();
            (void)std::from_chars(key.data(), key.data() + key.size(), device_id);
        }
        // The result is of no use here: a model that cannot take the value has
        // nothing the bus could do about it.
        (void)statra::store_set(path, std::move(value), force, statra::ChangeOrigin::modbus(device_id));
    };
    return env;
}

void bus_sleep(const DeviceEnv& env, std::chrono::microseconds d) { env.sleep_until(env.now() + d, {}); }

bool register_is_due(Instant now, RegisterRuntime& rt) {
    if (rt.definition.read_once && rt.read_once_done) return false;
    if (!rt.definition.read_once && rt.poll_interval.count() == 0) return false;
    if (rt.last_poll) {
        const auto since = now > *rt.last_poll ? now - *rt.last_poll : Instant::duration::zero();
        if (!(since > rt.poll_interval)) return false;
    }
    rt.last_poll = now;
    return true;
}

std::optional<Instant> register_due_at(const RegisterRuntime& rt, Instant now) {
    if (rt.definition.read_once && rt.read_once_done) return std::nullopt;
    if (!rt.definition.read_once && rt.poll_interval.count() == 0) return std::nullopt;
    if (!rt.last_poll) return now;
    // Due once strictly more than the interval has passed since the last poll.
    constexpr auto century = std::chrono::hours(24 * 365 * 100);
    if (rt.poll_interval > century) return std::nullopt;
    return *rt.last_poll + rt.poll_interval + Instant::duration(1);
}

void publish_register_value(RegisterRuntime& rt, nlohmann::json value, const DeviceEnv& env) {
    nlohmann::json doc = nlohmann::json::object();
    doc[std::to_string(rt.device_id)][rt.name] = std::move(value);
    env.set("/modbus/status", std::move(doc), false);
}

void modbus_publish_if_changed(RegisterRuntime& rt, const RegisterValue& value, const DeviceEnv& env) {
    if (!rt.scaled) {
        if (rt.last_value && *rt.last_value == value) return;
        rt.last_value = value;
        publish_register_value(rt, register_value_to_json(value), env);
        return;
    }
    const std::optional<double> raw = register_value_to_double(value);
    if (!raw) return;  // blocks are never scaled
    const double now_value = scale(rt, *raw);
    bool publish = true;
    if (rt.last_value) {
        const std::optional<double> old_raw = register_value_to_double(*rt.last_value);
        // A last value that scaled to NaN or an infinity was published as null:
        // it counts as no value, or the register would never publish again.
        if (old_raw && std::isfinite(scale(rt, *old_raw))) {
            const double old_value = scale(rt, *old_raw);
            publish = std::fabs(old_value - now_value) > rt.definition.threshold.value_or(0.0);
        }
    }
    if (!publish) return;
    rt.last_value = value;
    publish_register_value(rt, std::isfinite(now_value) ? nlohmann::json(now_value) : nlohmann::json(nullptr), env);
}

void count_read_failure(RegisterRuntime& rt, const DeviceEnv& env) {
    if (rt.failures >= 3) {
        rt.failures = 3;
        publish_register_value(rt, nullptr, env);
        rt.last_value.reset();
        return;
    }
    ++rt.failures;
}

void null_bus_values(std::vector<RegisterRuntime>& registers, const DeviceEnv& env) {
    for (auto& rt : registers) {
        rt.failures = 0;
        rt.read_once_done = false;
        rt.last_poll.reset();
        rt.last_value.reset();
        publish_register_value(rt, nullptr, env);
    }
}

std::string list_text(const std::vector<uint16_t>& words) { return fmt::format("[{}]", fmt::join(words, ", ")); }

std::string list_text(const std::vector<bool>& bits) {
    std::string out = "[";
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (i) out += ", ";
        out += bits[i] ? "true" : "false";
    }
    return out + "]";
}

namespace {

// An answer of another length than asked still shows that the device
// answers: the failure count starts again, and nothing is published.
void log_wrong_length(const DeviceEnv& env, RegisterRuntime& rt, const Response& r) {
    rt.failures = 0;
    rt.read_once_done = true;
    const bool bits = is_bit_table(rt.definition.register_type);
    const std::size_t got = bits ? r.bits.size() : r.registers.size();
    env.log("Invalid response length",
            fmt::format("{} expected={} got={} data={}", head(rt),
                        register_word_count(rt.definition.data_type, rt.definition.count), got,
                        bits ? list_text(r.bits) : list_text(r.registers)));
}

}  // namespace

ReadOutcome modbus_read_result(const ClientResult& result, RegisterRuntime& rt, Instant now, const DeviceEnv& env) {
    if (result.ok()) {
        rt.failures = 0;
        rt.read_once_done = true;
        auto value = decode_read_response(result.value(), rt.definition);
        if (value)
            modbus_publish_if_changed(rt, *value, env);
        else
            env.log("Unsupported data type for coil/discrete input",
                    fmt::format("id={} path={} unit={} type={}", rt.device_id, rt.name, rt.unit,
                                display_name(rt.definition.data_type)));
        return ReadOutcome::Continue;
    }
    const ClientError& e = result.error();
    switch (e.kind) {
        case ClientError::Kind::Exception:
            env.log("Modbus exception from device", fmt::format("{} err={}", head(rt), client_error_text(e)));
            count_read_failure(rt, env);
            return ReadOutcome::Continue;
        case ClientError::Kind::TimedOut:
            count_read_failure(rt, env);
            rt.last_poll = now + std::chrono::seconds(15);
            env.log("Timeout: no response from device", fmt::format("{} err={}", head(rt), e.text));
            return ReadOutcome::Continue;
        case ClientError::Kind::Io:
            count_read_failure(rt, env);
            env.log("Transport error while reading device",
                    fmt::format("{} err={} kind={}", head(rt), e.text, e.io_kind));
            return ReadOutcome::Reconnect;
        case ClientError::Kind::WrongLength:
            log_wrong_length(env, rt, e.answer);
            return ReadOutcome::Continue;
        case ClientError::Kind::Protocol:
            count_read_failure(rt, env);
            env.log("Protocol error from device", fmt::format("{} err={}", head(rt), e.text));
            bus_sleep(env, std::chrono::seconds(1));
            return ReadOutcome::Reconnect;
    }
    return ReadOutcome::Continue;
}

}  // namespace tavik::modbus

#include "modbus/write.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/console.hpp"
#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"

namespace tavik::modbus {
namespace {

void log_refusal(const WriteLogTarget* t, uint16_t reg, const std::string& message, const std::string& tail) {
    if (!t || !t->env) return;
    t->env->log(message, fmt::format("id={} path={} unit={} reg={} {}", t->device_id, t->name, t->unit, reg, tail));
}

std::string wrong_type_message(std::string_view expected) {
    return fmt::format("Event from model has wrong type for Modbus write (expected {})", expected);
}

Err<std::string> wrong_type(const WriteLogTarget* t, const ModbusDefinitionRegisterConf& def,
                            const nlohmann::json& value, std::string_view expected) {
    std::string m = wrong_type_message(expected);
    log_refusal(t, def.register_address, m, "value=" + json::to_compact(value));
    return err(std::move(m));
}

Err<std::string> out_of_range(const WriteLogTarget* t, const ModbusDefinitionRegisterConf& def, double v,
                              std::string_view lo, std::string_view hi) {
    std::string m = "Event from model has out-of-range value for Modbus write";
    log_refusal(t, def.register_address, m, fmt::format("value={} range={}..{}", plain_decimal(v), lo, hi));
    return err(std::move(m));
}

Err<std::string> bad_hex(const WriteLogTarget* t, uint16_t reg, const std::string& reason) {
    std::string m = "Invalid hex block value for Modbus write";
    log_refusal(t, reg, m, "reason=" + reason);
    return err(std::move(m));
}

// An integer type written from a scaled number: rounded, then range-checked.
template <class T>
Result<std::vector<uint16_t>> integral(const ModbusDefinitionRegisterConf& def, const nlohmann::json& value,
                                       const WriteLogTarget* t) {
    if (!value.is_number()) return wrong_type(t, def, value, "number");
    const double raw = raw_from_scaled(def, value.get<double>());
    using L = std::numeric_limits<T>;
    if (!(raw >= static_cast<double>(L::min()) && raw <= static_cast<double>(L::max())))
        return out_of_range(t, def, raw, std::to_string(L::min() + 0), std::to_string(L::max() + 0));
    return encode_register_value(RegisterValue(static_cast<T>(raw)), def.byte_order);
}

// The unsigned or signed 64-bit clamp of a scaled number; NaN gives 0.
template <class T>
T clamp64(double v) {
    if (std::isnan(v)) return 0;
    // 2^64 and 2^63 are exact doubles; the maximum of the type is not.
    constexpr double top = std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
    if (v >= top) return std::numeric_limits<T>::max();
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return static_cast<T>(v);
}

std::optional<uint16_t> hex_group(std::string_view g) {
    uint16_t v = 0;
    for (char c : g) {
        const int d = hex_digit_value(c);
        if (d < 0) return std::nullopt;
        v = static_cast<uint16_t>((v << 4) | d);
    }
    return v;
}

// The whole UTF-8 character starting at byte i (one byte when it is not valid).
std::string utf8_char_at(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + n > s.size()) n = 1;
    return std::string(s.substr(i, n));
}

}  // namespace

double raw_from_scaled(const ModbusDefinitionRegisterConf& def, double x) {
    const double m = def.multiplier.value_or(1.0);
    if (m == 0.0) return 0.0;
    return std::round((x - def.offset.value_or(0.0)) / m);
}

WriteLogTarget write_log_target(const RegisterRuntime& rt, const DeviceEnv& env) {
    return WriteLogTarget{&env, rt.device_id, rt.name, rt.unit};
}

std::string plain_decimal(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    const auto e = s.find('e');
    if (e == std::string::npos) return s;
    const int exp = std::stoi(s.substr(e + 1));
    std::string mant = s.substr(0, e);
    std::string sign;
    if (!mant.empty() && mant[0] == '-') {
        sign = "-";
        mant.erase(0, 1);
    }
    const auto dot = mant.find('.');
    const int int_len = static_cast<int>(dot == std::string::npos ? mant.size() : dot);
    std::string digits = mant;
    if (dot != std::string::npos) digits.erase(dot, 1);
    const int point = int_len + exp;  // digits before the decimal point
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

Result<std::vector<uint16_t>> json_to_register_value(const ModbusDefinitionRegisterConf& def, bool scaled,
                                                     const nlohmann::json& value, const WriteLogTarget* t) {
    switch (def.data_type) {
        case DataType::Bool:
            if (!value.is_boolean()) return wrong_type(t, def, value, "boolean");
            return encode_register_value(RegisterValue(value.get<bool>()), def.byte_order);
        case DataType::UInt8: return integral<uint8_t>(def, value, t);
        case DataType::UInt16: return integral<uint16_t>(def, value, t);
        case DataType::UInt32: return integral<uint32_t>(def, value, t);
        case DataType::Int8: return integral<int8_t>(def, value, t);
        case DataType::Int16: return integral<int16_t>(def, value, t);
        case DataType::Int32: return integral<int32_t>(def, value, t);
        case DataType::UInt64: {
            uint64_t v = 0;
            if (scaled) {
                if (!value.is_number()) return wrong_type(t, def, value, "number");
                v = clamp64<uint64_t>(raw_from_scaled(def, value.get<double>()));
            } else {
                if (!value.is_number_unsigned()) return wrong_type(t, def, value, "number");
                v = value.get<uint64_t>();
            }
            return encode_register_value(RegisterValue(v), def.byte_order);
        }
        case DataType::Int64: {
            int64_t v = 0;
            if (scaled) {
                if (!value.is_number()) return wrong_type(t, def, value, "number");
                v = clamp64<int64_t>(raw_from_scaled(def, value.get<double>()));
            } else if (value.is_number_integer() && !value.is_number_unsigned()) {
                v = value.get<int64_t>();
            } else if (value.is_number_unsigned() &&
                       value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                v = static_cast<int64_t>(value.get<uint64_t>());
            } else {
                return wrong_type(t, def, value, "number");
            }
            return encode_register_value(RegisterValue(v), def.byte_order);
        }
        case DataType::Float: {
            if (!value.is_number()) return wrong_type(t, def, value, "number");
            const double m = def.multiplier.value_or(1.0);
            const double v = m == 0.0 ? 0.0 : (value.get<double>() - def.offset.value_or(0.0)) / m;
            if (!(std::fabs(v) <= static_cast<double>(FLT_MAX))) {
                const std::string top = plain_decimal(static_cast<double>(FLT_MAX));
                return out_of_range(t, def, v, "-" + top, top);
            }
            return encode_register_value(RegisterValue(static_cast<float>(v)), def.byte_order);
        }
        case DataType::Hex: {
            if (!value.is_string()) return wrong_type(t, def, value, "string");
            const auto& s = value.get_ref<const std::string&>();
            const std::size_t expected = std::size_t{register_word_count(def.data_type, def.count)} * 4;
            if (s.size() != expected)
                return bad_hex(t, def.register_address, fmt::format("expected {} hex characters, got {}", expected, s.size()));
            Registers regs;
            regs.words.reserve(expected / 4);
            for (std::size_t i = 0; i < s.size(); i += 4) {
                const std::string_view g = std::string_view(s).substr(i, 4);
                if (!utf8_valid(g)) return bad_hex(t, def.register_address, "invalid characters");
                auto w = hex_group(g);
                if (!w) return bad_hex(t, def.register_address, fmt::format("'{}' is not valid hex", g));
                regs.words.push_back(*w);
            }
            return std::move(regs.words);
        }
    }
    return wrong_type(t, def, value, "number");
}

namespace {

struct PathLookup {
    RegisterRuntime* rt = nullptr;
    const char* reason = nullptr;
};

PathLookup find_register(std::vector<RegisterRuntime>& registers, std::string_view path) {
    constexpr std::string_view prefix = "/modbus/status/";
    if (!path.starts_with(prefix)) return {nullptr, "bad_prefix"};
    const std::string_view rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return {nullptr, "bad_suffix"};
    const auto id = parse_decimal_u64(rest.substr(0, slash));
    if (!id) return {nullptr, "invalid_id"};
    const std::string_view name = rest.substr(slash + 1);
    for (auto& rt : registers)
        if (rt.device_id == *id && rt.name == name) return {&rt, nullptr};
    return {nullptr, "not_found"};
}

}  // namespace

WriteOutcome modbus_write_event(BusKind kind, ModbusClient& client, std::vector<RegisterRuntime>& registers,
                                const TxEvent& event, std::chrono::milliseconds timeout, const DeviceEnv& env) {
    const PathLookup found = find_register(registers, event.path);
    if (!found.rt) {
        env.log("Event from model references invalid Modbus path",
                fmt::format("path={} reason={}", event.path, found.reason));
        return WriteOutcome::Done;
    }
    RegisterRuntime& rt = *found.rt;
    // Whatever the write's fate, the next read publishes what the device holds,
    // so a refused or failed write does not leave the model showing the wish.
    rt.last_value.reset();
    const auto& def = rt.definition;
    const std::string head = fmt::format("id={} path={} unit={} reg={}", rt.device_id, rt.name, rt.unit,
                                         def.register_address);
    const WriteLogTarget target = write_log_target(rt, env);

    Request request;
    std::string shown;      // "value=..." or "coils=..."
    std::string console;    // the success line's tail
    switch (def.register_type) {
        case RegisterType::DiscreteInput:
        case RegisterType::InputRegister:
            env.log("Model attempted to write to read-only Modbus register",
                    fmt::format("{} value={}", head, json::to_compact(event.value)));
            return WriteOutcome::Done;
        case RegisterType::Coil:
            if (def.data_type == DataType::Hex) {
                if (!event.value.is_string()) {
                    (void)wrong_type(&target, def, event.value, "string");
                    return WriteOutcome::Done;
                }
                const auto& s = event.value.get_ref<const std::string&>();
                const uint16_t count = register_word_count(def.data_type, def.count);
                if (s.size() != count) {
                    (void)bad_hex(&target, def.register_address,
                                  fmt::format("expected {} characters (0/1), got {}", count, s.size()));
                    return WriteOutcome::Done;
                }
                std::vector<bool> coils;
                coils.reserve(s.size());
                for (std::size_t i = 0; i < s.size(); ++i) {
                    if (s[i] != '0' && s[i] != '1') {
                        (void)bad_hex(&target, def.register_address,
                                      fmt::format("'{}' is not valid, expected 0 or 1", utf8_char_at(s, i)));
                        return WriteOutcome::Done;
                    }
                    coils.push_back(s[i] == '1');
                }
                auto r = make_write_multiple_coils(def.register_address, std::move(coils));
                if (!r) {
                    (void)bad_hex(&target, def.register_address, r.error().text);
                    return WriteOutcome::Done;
                }
                request = std::move(r.value());
                shown = fmt::format("coils={}", count);
            } else {
                if (!event.value.is_boolean()) {
                    (void)wrong_type(&target, def, event.value, "boolean");
                    return WriteOutcome::Done;
                }
                request = make_write_single_coil(def.register_address, event.value.get<bool>());
                shown = fmt::format("value={}", event.value.get<bool>());
            }
            break;
        case RegisterType::HoldingRegister: {
            auto regs = json_to_register_value(def, rt.scaled, event.value, &target);
            if (!regs) return WriteOutcome::Done;
            shown = "value=" + list_text(regs.value());
            if (def.fc16_force || regs->size() > 1) {
                auto r = make_write_multiple_registers(def.register_address, std::move(regs.value()));
                if (!r) {
                    (void)bad_hex(&target, def.register_address, r.error().text);
                    return WriteOutcome::Done;
                }
                request = std::move(r.value());
            } else {
                request = make_write_single_register(def.register_address, regs->front());
            }
            break;
        }
    }

    const ClientResult result = client.call(rt.unit, request, timeout);
    if (result.ok()) {
        console_out(fmt::format("[{}] Write unit={} reg={} {}\n", bus_tag(kind), rt.unit, def.register_address, shown));
        return WriteOutcome::Done;
    }
    env.log("Modbus write failed", fmt::format("{} {} err={}", head, shown, client_error_text(result.error())));
    return WriteOutcome::Error;
}

}  // namespace tavik::modbus

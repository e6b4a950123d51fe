#include "dali/model_binding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "dali/cmd.hpp"
#include "dali/console.hpp"
#include "dali/runtime.hpp"
#include "dali/settings.hpp"
#include "dali/uart.hpp"
#include "datafile/datafile.hpp"
#include "statra/store.hpp"

namespace tavik::dali {

std::string dali_conf_path(uint8_t ch, std::string_view leaf) { return fmt::format("/dali/conf/ch{}/{}", ch, leaf); }
std::string dali_conf_gear_path(uint8_t ch) { return fmt::format("/dali/conf/ch{}/gear", ch); }
std::string dali_conf_gear_path(uint8_t ch, uint8_t a) { return fmt::format("/dali/conf/ch{}/gear/{}", ch, a); }
std::string dali_conf_input_path(uint8_t ch) { return fmt::format("/dali/conf/ch{}/input", ch); }
std::string dali_conf_input_path(uint8_t ch, uint8_t a) { return fmt::format("/dali/conf/ch{}/input/{}", ch, a); }
std::string dali_status_channel_path(uint8_t ch, std::string_view leaf) {
    return fmt::format("/dali/status/ch{}/{}", ch, leaf);
}
std::string dali_commissioning_path(uint8_t ch) { return fmt::format("/dali/status/ch{}/commissioning", ch); }
std::string dali_commissioning_path(uint8_t ch, std::string_view leaf) {
    return fmt::format("/dali/status/ch{}/commissioning/{}", ch, leaf);
}
std::string dali_gear_status_path(uint8_t ch, uint8_t a) { return fmt::format("/dali/status/ch{}/gear/{}", ch, a); }
std::string dali_gear_status_path(uint8_t ch, uint8_t a, std::string_view leaf) {
    return fmt::format("/dali/status/ch{}/gear/{}/{}", ch, a, leaf);
}
std::string dali_group_status_path(uint8_t ch, uint8_t g, std::string_view leaf) {
    return fmt::format("/dali/status/ch{}/group/{}/{}", ch, g, leaf);
}
std::string dali_input_status_path(uint8_t ch, uint8_t a) { return fmt::format("/dali/status/ch{}/input/{}", ch, a); }
std::string dali_input_status_path(uint8_t ch, uint8_t a, std::string_view leaf) {
    return fmt::format("/dali/status/ch{}/input/{}/{}", ch, a, leaf);
}
std::string dali_bus_status_path(std::string_view leaf) { return fmt::format("/dali/status/bus/{}", leaf); }

std::optional<uint64_t> dali_value_as_u64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        return i < 0 ? 0 : static_cast<uint64_t>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isnan(d) || d <= 0) return 0;
        if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(d);
    }
    return std::nullopt;
}

std::optional<uint64_t> dali_non_negative(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> dali_address_list(const nlohmann::json& value) {
    std::vector<uint8_t> out;
    if (value.is_null()) return out;
    auto one = [&](const nlohmann::json& v) {
        if (!v.is_number()) return false;
        const uint64_t a = *dali_value_as_u64(v);
        if (a > max_short_address) return false;
        out.push_back(static_cast<uint8_t>(a));
        return true;
    };
    if (value.is_number()) {
        if (!one(value)) return std::nullopt;
        return out;
    }
    if (!value.is_array()) return std::nullopt;
    for (const auto& v : value)
        if (!one(v)) return std::nullopt;
    return out;
}

std::optional<uint8_t> dali_address_name(std::string_view name) {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty() || name.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max_short_address) return std::nullopt;
    return static_cast<uint8_t>(v);
}

std::vector<DaliGear> dali_read_gear_list(const DeviceEnv& env, uint8_t ch, SteadyTime now) {
    std::vector<DaliGear> list;
    auto conf = env.get(dali_conf_gear_path(ch));
    if (!conf) return list;
    // Members that are not objects are left out.
    const auto gear = json::from_value_or_default<std::map<std::string, DaliGearConf>>(*conf, json::kSkipInvalid);
    auto period = [](const std::optional<uint64_t>& seconds, std::chrono::seconds fallback) {
        if (!seconds) return fallback;
        // Beyond a century is as good as never; keeps the arithmetic in range.
        return std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(*seconds, 3'153'600'000ULL)));
    };
    for (const auto& [name, member] : gear) {
        auto address = dali_address_name(name);
        if (!address) continue;
        DaliGear g;
        g.address = *address;
        g.level_period = period(member.poll.level, default_level_poll);
        g.status_period = period(member.poll.status, default_status_poll);
        g.next_level = g.next_status = now - poll_mark_backdate;
        if (member.type) {
            g.type_known = true;
            g.device_type = static_cast<uint8_t>(*member.type & 0xFF);
        }
        list.push_back(g);
    }
    std::sort(list.begin(), list.end(), [](const DaliGear& a, const DaliGear& b) { return a.address < b.address; });
    // "7" and "07" name the same gear: keep one.
    list.erase(std::unique(list.begin(), list.end(),
                           [](const DaliGear& a, const DaliGear& b) { return a.address == b.address; }),
               list.end());
    return list;
}

std::vector<uint8_t> dali_conf_input_addresses(const DeviceEnv& env, uint8_t ch) {
    std::vector<uint8_t> out;
    auto conf = env.get(dali_conf_input_path(ch));
    if (!conf) return out;
    for (const auto& [name, member] : json::from_value_or_default<std::map<std::string, json::Value>>(*conf))
        if (auto a = dali_address_name(name)) out.push_back(*a);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<DaliCommand> dali_command_for(Leaf leaf, const LeafTarget& t, const nlohmann::json& value, bool own) {
    const uint8_t ch = t.ch;
    const uint8_t a = t.index;
    auto low8 = [](const nlohmann::json& v) { return static_cast<uint8_t>(*dali_value_as_u64(v) & 0xFF); };
    auto is_integer = [](const nlohmann::json& v) { return v.is_number_integer() || v.is_number_unsigned(); };
    auto in_range = [&](const nlohmann::json& v, uint64_t max) -> std::optional<uint8_t> {
        if (auto n = dali_non_negative(v); n && *n <= max) return static_cast<uint8_t>(*n);
        return std::nullopt;
    };
    auto trigger = [&](auto command) -> std::optional<DaliCommand> {
        if (value.is_boolean() && value.get<bool>()) return DaliCommand{command};
        return std::nullopt;
    };
    switch (leaf) {
        case Leaf::CommissioningCommand: {
            if (!value.is_string()) return std::nullopt;
            const auto& s = value.get_ref<const std::string&>();
            if (s == "gearScanAll") return queued::GearScan{ch, 0x00};
            if (s == "gearScanNew") return queued::GearScan{ch, 0xFF};
            if (s == "gearReload") return queued::GearReload{ch};
            if (s == "gearDiscover") return queued::GearDiscover{ch};
            if (s == "inputScanAll") return queued::InputScan{ch, 0xFF};
            if (s == "inputScanNew") return queued::InputScan{ch, 0x7F};
            return std::nullopt;
        }
        case Leaf::Identify:
        case Leaf::IdentifyInput:
        case Leaf::Blink: {
            if (own) return std::nullopt;
            auto list = dali_address_list(value);
            const char* name = leaf == Leaf::Identify ? "identify" : leaf == Leaf::Blink ? "blink" : "identifyInput";
            if (!list) {
                dali_print(fmt::format("[dali] ch{} {}: not a list of addresses 0-63, ignored\n", ch, name));
                return std::nullopt;
            }
            if (leaf == Leaf::Identify) return queued::Identify{ch, std::move(*list)};
            if (leaf == Leaf::Blink) return queued::Blink{ch, std::move(*list)};
            return queued::IdentifyInput{ch, std::move(*list)};
        }
        case Leaf::Raw16Tx:
        case Leaf::Raw24Tx:
            if (!value.is_array()) return std::nullopt;
            if (leaf == Leaf::Raw16Tx) return queued::Raw16{ch, value};
            return queued::Raw24{ch, value};
        case Leaf::GearLevel:
        case Leaf::GroupLevel:
            if (own || !value.is_number()) return std::nullopt;
            if (leaf == Leaf::GearLevel) return queued::GearLevel{ch, a, low8(value)};
            return queued::GroupLevel{ch, a, low8(value)};
        case Leaf::GearCommand:
        case Leaf::GroupCommand: {
            if (own) return std::nullopt;
            std::optional<uint8_t> opcode;
            if (is_integer(value))
                opcode = low8(value);
            else if (value.is_string())
                opcode = dali_command_code(value.get_ref<const std::string&>());
            if (!opcode) return std::nullopt;
            if (leaf == Leaf::GearCommand) return queued::GearCommand{ch, a, *opcode};
            return queued::GroupCommand{ch, a, *opcode};
        }
        case Leaf::BroadcastLevel:
            if (own || !is_integer(value)) return std::nullopt;
            return queued::BroadcastLevel{ch, low8(value)};
        case Leaf::Scene:
            if (own) return std::nullopt;
            if (auto s = in_range(value, max_scene)) return queued::Scene{ch, *s};
            return std::nullopt;
        case Leaf::GearReadDeviceInfo: return trigger(queued::ReadDeviceInfo{ch, a});
        case Leaf::GearReadGearConfig: return trigger(queued::ReadGearConfig{ch, a});
        case Leaf::GearWriteGearConfig: return trigger(queued::WriteGearConfig{ch, a});
        case Leaf::GearReadDtStatus: return trigger(queued::ReadDtStatus{ch, a});
        case Leaf::GearReadGroups: return trigger(queued::ReadGroups{ch, a});
        case Leaf::GearWriteGroups: return trigger(queued::WriteGroups{ch, a});
        case Leaf::GearReadScenes: return trigger(queued::ReadScenes{ch, a});
        case Leaf::GearWriteScenes: return trigger(queued::WriteScenes{ch, a});
        case Leaf::InputReadDeviceInfo: return trigger(queued::ReadInputDeviceInfo{ch, a});
        case Leaf::GearSetAddress:
            if (auto b = in_range(value, max_short_address)) return queued::SetGearAddress{ch, a, *b};
            return std::nullopt;
        case Leaf::InputSetAddress:
            if (auto b = in_range(value, max_short_address)) return queued::SetInputAddress{ch, a, *b};
            return std::nullopt;
        case Leaf::GearDtCommand:
            if (own || !value.is_string()) return std::nullopt;
            return queued::DtCommand{ch, a, t.device_type, value.get<std::string>()};
        case Leaf::InputReadInstanceConfig:
            if (auto i = in_range(value, max_instance)) return queued::ReadInstanceConfig{ch, a, *i};
            return std::nullopt;
        case Leaf::InputWriteInstanceConfig:
            if (auto i = in_range(value, max_instance)) return queued::WriteInstanceConfig{ch, a, *i};
            return std::nullopt;
        case Leaf::Power:
            if (!value.is_boolean()) return std::nullopt;
            return queued::BusPower{ch, value.get<bool>()};
    }
    return std::nullopt;
}

namespace {

std::mutex runtime_slot_mutex;
// Guarded by runtime_slot_mutex; filled once. The runtime and its thread are
// never destroyed: the thread may be minutes into a scan when the process ends,
// and is not joined on the way out.
struct RuntimeSlot {
    RuntimeSlot(std::vector<DaliChannel> channels, RuntimeDeps deps)
        : runtime(std::move(channels), std::move(deps)), thread(runtime) {}
    DaliRuntime runtime;
    DaliRuntimeThread thread;
};
RuntimeSlot* runtime_slot = nullptr;

void subscribe(const std::string& path, Leaf leaf, LeafTarget target) {
    auto shared = std::make_shared<const LeafTarget>(target);
    statra::store_subscribe(path, [leaf, shared](const std::string&, const statra::Value&, const statra::Value& value,
                                                 const statra::ChangeOrigin& origin, const statra::Context&) {
        if (leaf == Leaf::CommissioningCommand && origin != statra::ChangeOrigin::dali())
            dali_note_commissioning_command(shared->ch, value);
        if (auto command = dali_command_for(leaf, *shared, value, origin == statra::ChangeOrigin::dali()))
            dali_submit_command(std::move(*command));
    });
}

void write_initial_status(const DeviceEnv& env) {
    nlohmann::json status = {{"connected", false}, {"mcu", nlohmann::json::object()}};
    for (const char* line : {"ch1", "ch2"})
        status[line] = {{"bus", "unknown"},
                        {"power", false},
                        {"commissioning",
                         {{"state", "idle"},
                          {"identify", nlohmann::json::array()},
                          {"identifyInput", nlohmann::json::array()},
                          {"blink", nlohmann::json::array()}}}};
    env.set("/dali/status", std::move(status), false);
}

bool conf_flag(const DeviceEnv& env, uint8_t ch, std::string_view leaf) {
    auto v = env.get(dali_conf_path(ch, leaf));
    return v && json::from_value_or_default<bool>(*v);
}

}  // namespace

std::atomic<bool>& dali_scan_stop_flag(uint8_t ch) {
    static std::array<std::atomic<bool>, dali_lines> flags{};
    return flags[ch == 2 ? 1 : 0];
}

void dali_note_commissioning_command(uint8_t ch, const nlohmann::json& value) {
    if (value.is_string() && value.get_ref<const std::string&>() == "stop") dali_scan_stop_flag(ch).store(true);
}

void dali_submit_command(DaliCommand command) {
    std::optional<DaliCommandPoster> poster;
    {
        std::lock_guard lock(runtime_slot_mutex);
        if (runtime_slot) poster = runtime_slot->thread.poster();
    }
    if (poster) (void)dali_queue_command(*poster, std::move(command));
}

Status dali_start() {
    dali_print("[dali] Initializing DALI driver\n");
    write_initial_status(dali_device_env());
    if (auto started = dali_link_start(); !started) return started;
    dali_print(fmt::format("[dali] UART driver started on {}\n", dali_port));
    for (uint8_t ch = 1; ch <= dali_lines; ++ch) {
        subscribe(dali_commissioning_path(ch, "command"), Leaf::CommissioningCommand, {ch});
        subscribe(dali_commissioning_path(ch, "identify"), Leaf::Identify, {ch});
        subscribe(dali_commissioning_path(ch, "blink"), Leaf::Blink, {ch});
        subscribe(dali_commissioning_path(ch, "identifyInput"), Leaf::IdentifyInput, {ch});
    }
    for (uint8_t ch = 1; ch <= dali_lines; ++ch) {
        subscribe(dali_status_channel_path(ch, "raw24Tx"), Leaf::Raw24Tx, {ch});
        subscribe(dali_status_channel_path(ch, "raw16Tx"), Leaf::Raw16Tx, {ch});
    }
    return dali_runtime_start();
}

Status dali_runtime_start() {
    const DeviceEnv env = dali_device_env();
    const SteadyTime now = env.now();
    std::vector<DaliChannel> channels;
    for (uint8_t ch = 1; ch <= dali_lines; ++ch)
        channels.push_back(
            {ch, conf_flag(env, ch, "enabled"), conf_flag(env, ch, "power"), dali_read_gear_list(env, ch, now)});

    RuntimeDeps deps;
    deps.bus = DaliBus::system();
    deps.env = env;
    deps.save = [] { return save_data_file(); };
    deps.scan_stop_requested = [](uint8_t ch) { return dali_scan_stop_flag(ch).load(); };
    deps.forget_scan_stop = [](uint8_t ch) { dali_scan_stop_flag(ch).store(false); };
    RuntimeSlot* slot = nullptr;
    {
        std::lock_guard lock(runtime_slot_mutex);
        if (runtime_slot) return err("DALI runtime already started");
        // Made here, so that the callbacks below find the queue.
        slot = runtime_slot = new RuntimeSlot(channels, std::move(deps));
    }

    // The commissioning, identification and raw-frame leaves are subscribed by
    // dali_start: registering them here too would queue every such command twice.
    for (const DaliChannel& c : channels) {
        const uint8_t ch = c.ch;
        for (const DaliGear& g : c.gear) {
            const LeafTarget t{ch, g.address, g.type_known ? g.device_type : uint8_t{0}};
            const std::pair<const char*, Leaf> leaves[] = {
                {"level", Leaf::GearLevel},
                {"command", Leaf::GearCommand},
                {"readDeviceInfo", Leaf::GearReadDeviceInfo},
                {"readGearConfig", Leaf::GearReadGearConfig},
                {"writeGearConfig", Leaf::GearWriteGearConfig},
                {"readDtStatus", Leaf::GearReadDtStatus},
                {"readGroups", Leaf::GearReadGroups},
                {"writeGroups", Leaf::GearWriteGroups},
                {"readScenes", Leaf::GearReadScenes},
                {"writeScenes", Leaf::GearWriteScenes},
                {"setAddress", Leaf::GearSetAddress},
                {"dtCommand", Leaf::GearDtCommand},
            };
            for (auto [leaf, kind] : leaves) subscribe(dali_gear_status_path(ch, g.address, leaf), kind, t);
        }
        for (uint8_t a : dali_conf_input_addresses(env, ch)) {
            const LeafTarget t{ch, a, 0};
            subscribe(dali_input_status_path(ch, a, "setAddress"), Leaf::InputSetAddress, t);
            subscribe(dali_input_status_path(ch, a, "readInstanceConfig"), Leaf::InputReadInstanceConfig, t);
            subscribe(dali_input_status_path(ch, a, "writeInstanceConfig"), Leaf::InputWriteInstanceConfig, t);
            subscribe(dali_input_status_path(ch, a, "readDeviceInfo"), Leaf::InputReadDeviceInfo, t);
        }
        for (uint8_t g = 0; g <= max_group; ++g) {
            subscribe(dali_group_status_path(ch, g, "level"), Leaf::GroupLevel, {ch, g});
            subscribe(dali_group_status_path(ch, g, "command"), Leaf::GroupCommand, {ch, g});
        }
        subscribe(dali_status_channel_path(ch, "broadcast/level"), Leaf::BroadcastLevel, {ch});
        subscribe(dali_status_channel_path(ch, "scene"), Leaf::Scene, {ch});
        subscribe(dali_conf_path(ch, "power"), Leaf::Power, {ch});
    }

    if (auto started = slot->thread.start(); !started) return started;
    dali_print("[dali] Runtime driver started\n");
    return {};
}

}  // namespace tavik::dali

#include "dali/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <tuple>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dali/console.hpp"
#include "dali/gear_config.hpp"
#include "dali/input_commission.hpp"
#include "dali/uart.hpp"
#include "foundation/hex.hpp"
#include "loggers/logger.hpp"

namespace tavik::dali {

namespace {

// Shared by every line, so that polls of many gear spread out.
std::atomic<uint8_t> jitter_counter{0};

bool contains(const std::vector<uint8_t>& list, uint8_t a) { return std::find(list.begin(), list.end(), a) != list.end(); }

// A poll of the gear is due at t and the gear is not identified or blinking.
bool gear_due(const DaliGear& g, SteadyTime t, const std::vector<uint8_t>& busy) {
    if (contains(busy, g.address)) return false;
    return (g.level_period.count() != 0 && t - g.next_level >= g.level_period) ||
           (g.status_period.count() != 0 && t - g.next_status >= g.status_period);
}

std::string list_text(const std::vector<uint8_t>& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

nlohmann::json initial_gear_state() { return {{"level", nullptr}, {"status", nullptr}, {"online", false}}; }

}  // namespace

namespace {

QueueDrops command_drops;

constexpr const char* command_kind_names[] = {
    "GearScan",        "InputScan",      "Identify",           "IdentifyInput",       "Blink",
    "ReadDeviceInfo",  "ReadInputDeviceInfo", "ReadGearConfig", "WriteGearConfig",    "DtCommand",
    "ReadDtStatus",    "ReadGroups",     "WriteGroups",        "ReadScenes",          "WriteScenes",
    "SetGearAddress",  "SetInputAddress", "ReadInstanceConfig", "WriteInstanceConfig", "GearLevel",
    "GearCommand",     "GroupLevel",     "GroupCommand",       "BroadcastLevel",      "Scene",
    "BusPower",        "Raw16",          "Raw24",              "GearReload",          "GearDiscover",
};
static_assert(std::size(command_kind_names) == std::variant_size_v<DaliCommand>);

}  // namespace

std::string_view dali_command_kind(const DaliCommand& command) { return command_kind_names[command.index()]; }

uint64_t dali_commands_dropped() { return command_drops.count(); }

namespace {

// DAPC's "no change": it sets nothing, so it never stands for a level.
constexpr uint8_t dapc_mask = 255;

// What a level write sets: its line, the kind of target (gear, group, all)
// and the target's number. None for every other command.
using LevelTarget = std::optional<std::tuple<uint8_t, uint8_t, uint8_t>>;
LevelTarget level_target(const DaliCommand& command) {
    if (const auto* c = std::get_if<queued::GearLevel>(&command); c && c->level != dapc_mask)
        return std::tuple{c->ch, uint8_t{0}, c->address};
    if (const auto* c = std::get_if<queued::GroupLevel>(&command); c && c->level != dapc_mask)
        return std::tuple{c->ch, uint8_t{1}, c->group};
    if (const auto* c = std::get_if<queued::BroadcastLevel>(&command); c && c->level != dapc_mask)
        return std::tuple{c->ch, uint8_t{2}, uint8_t{0}};
    return std::nullopt;
}

// Commands whose outcome does not depend on the level a gear had before.
bool sets_absolute_level(const DaliCommand& command) {
    return std::holds_alternative<queued::GearLevel>(command) || std::holds_alternative<queued::GroupLevel>(command) ||
           std::holds_alternative<queued::BroadcastLevel>(command) || std::holds_alternative<queued::Scene>(command);
}

// The queued level write that `command` makes pointless: the latest one to the
// same target, when only absolute level writes stand behind it (a step, a
// scene store or a blink in between still sees the older level).
std::optional<std::size_t> superseded_level_write(const std::deque<DaliCommand>& queued, const LevelTarget& target) {
    if (!target) return std::nullopt;
    for (std::size_t i = queued.size(); i-- > 0;) {
        if (level_target(queued[i]) == target) return i;
        if (!sets_absolute_level(queued[i])) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

PushResult dali_queue_command(const DaliCommandPoster& poster, DaliCommand command) {
    const uint8_t ch = std::visit([](const auto& c) { return c.ch; }, command);
    const std::string_view kind = dali_command_kind(command);
    // A write that supersedes a queued one takes its room, so a flood of level
    // writes to one gear never finds the queue full and always ends at its last value.
    const LevelTarget target = level_target(command);
    const PushResult pushed = poster.post_superseding(std::move(command), [&target](const std::deque<DaliCommand>& queued) {
        return superseded_level_write(queued, target);
    });
    if (command_drops.note(pushed)) log_dali("Command dropped", fmt::format("ch{} {}: command queue full", ch, kind));
    return pushed;
}

DaliRuntime::DaliRuntime(std::vector<DaliChannel> channels, RuntimeDeps deps) : deps_(std::move(deps)) {
    channels_[0].ch = 1;
    channels_[1].ch = 2;
    for (auto& c : channels) channels_[slot_of(c.ch)] = std::move(c);
}

// ---- start and main loop ---------------------------------------------------

void DaliRuntime::start() {
    query_mcu_status();
    for (auto& c : channels_) {
        if (!c.enabled || !c.power) continue;
        print(fmt::format("[dali] Enabling bus power ch{}\n", c.ch));
        if (auto r = dali_bus_power(deps_.bus, c.ch, true); !r) log("Failed to enable bus power", fmt::format("ch{}: {}", c.ch, r.error()));
    }
    for (auto& c : channels_) {
        if (!c.enabled) continue;
        for (const DaliGear& g : c.gear) {
            write_initial_gear_state(c.ch, g.address);
            dali_publish_groups(c.ch, g.address);
            dali_publish_scenes(c.ch, g.address);
        }
        dali_type_discovery(c.ch, c.gear);
    }
    const SteadyTime t = now();
    for (uint8_t ch = 1; ch <= dali_lines; ++ch) load_input_devices(ch, t);
    publish_counters();
    const SteadyTime t2 = now();
    for (auto& s : states_) s.next_refresh = s.next_toggle = s.deadline = t2;
    status_mark_ = counters_mark_ = ping_mark_ = t2;
}

void DaliRuntime::load_input_devices(uint8_t ch, SteadyTime t) {
    auto conf = get(dali_conf_input_path(ch));
    auto& list = inputs_[slot_of(ch)];
    if (conf && conf->is_object()) {
        for (const auto& [name, member] : conf->items()) {
            auto a = dali_address_name(name);
            if (!a || !member.is_object() || !member.contains("instances")) continue;
            if (std::any_of(list.begin(), list.end(), [&](const DaliInputDevice& d) { return d.address == *a; })) continue;
            const uint64_t n = dali_non_negative(member["instances"]).value_or(0);
            print(fmt::format("[dali] Input device ch{} addr={} instances={}\n", ch, *a, n));
            nlohmann::json state = {{"online", false}};
            // Instances beyond 32 do not exist; the bound keeps a bad setting cheap.
            for (uint64_t i = 0; i < std::min<uint64_t>(n, max_instance + 1); ++i) state[fmt::format("event{}", i)] = nullptr;
            set(dali_input_status_path(ch, *a), std::move(state));
            list.push_back({*a, t - poll_mark_backdate, false, 0});
        }
    }
    if (!list.empty()) print(fmt::format("[dali] Loaded {} input devices on ch{}\n", list.size(), ch));
}

// Owns the line state and the only way onto the bus; model writes here wait
// for callbacks, which only enqueue, so nothing waits for this thread.
DaliRuntimeThread::DaliRuntimeThread(DaliRuntime& runtime)
    : runtime_(runtime),
      worker_(*this, {.name = "dali-runtime",
                      .capacity = dali_command_queue_depth,
                      .now = [&runtime] { return runtime.now(); }}) {}

DaliRuntimeThread::~DaliRuntimeThread() { worker_.stop(); }

Status DaliRuntimeThread::start() { return worker_.start(); }

void DaliRuntimeThread::on_command(DaliCommand command) {
    ++commands_;
    runtime_.execute(command);
}

std::optional<WorkerInstant> DaliRuntimeThread::next_deadline() {
    if (!started_) return WorkerInstant{};  // the start steps, at once
    return std::max(runtime_.next_due(), idle_until_);
}

void DaliRuntimeThread::on_deadline(WorkerInstant) {
    if (!started_) {
        runtime_.start();
        started_ = true;
        return;
    }
    // Queued commands always go before periodic work, those that came while
    // the pass's own commands ran included.
    for (;;) {
        const std::uint64_t served = commands_;
        if (!worker_.serve_queued()) return;
        if (commands_ == served) break;
    }
    runtime_.periodic_pass();
    idle_until_ = runtime_.now() + runtime_idle_sleep;
}

SteadyTime DaliRuntime::next_due() const {
    SteadyTime next = std::min({status_mark_ + mcu_status_period, counters_mark_ + counters_period, ping_mark_ + ping_period});
    auto at = [&next](SteadyTime t) { next = std::min(next, t); };
    for (uint8_t ch = 1; ch <= dali_lines; ++ch) {
        const DaliChannelState& s = states_[slot_of(ch)];
        if (!s.identify.empty() || !s.identify_input.empty() || !s.blink.empty()) {
            at(s.deadline);
            at(s.next_refresh);
            if (!s.blink.empty()) at(s.next_toggle);
        }
        const DaliChannel& c = channels_[slot_of(ch)];
        if (!c.enabled) continue;
        for (const DaliGear& g : c.gear) {
            if (contains(s.busy, g.address)) continue;
            if (g.level_period.count() != 0) at(g.next_level + g.level_period);
            if (g.status_period.count() != 0) at(g.next_status + g.status_period);
        }
        for (const DaliInputDevice& d : inputs_[slot_of(ch)]) {
            if (contains(s.identify_input, d.address)) continue;
            at(d.mark + input_poll_period);
        }
    }
    return next;
}

void DaliRuntime::periodic_pass() {
    SteadyTime t = now();
    if (t - status_mark_ >= mcu_status_period) {
        status_mark_ = t;
        query_mcu_status();
    }
    t = now();
    if (t - counters_mark_ >= counters_period) {
        counters_mark_ = t;
        publish_counters();
    }
    t = now();
    if (t - ping_mark_ >= ping_period) {
        ping_mark_ = t;
        for (auto& c : channels_)
            if (c.enabled) (void)special(deps_.bus, c.ch, special_ping, 0x00, false);
    }
    for (uint8_t ch = 1; ch <= dali_lines; ++ch) identify_tick(ch);
    for (auto& c : channels_)
        if (c.enabled && !c.gear.empty()) poll_gear(c.ch);
    // A line switched off is not polled at all, its input devices included.
    for (uint8_t ch = 1; ch <= dali_lines; ++ch)
        if (channel_slot(ch).enabled && !inputs_[slot_of(ch)].empty()) poll_input(ch);
}

void DaliRuntime::query_mcu_status() {
    auto answer = deps_.bus.request(link_frame_status, {});
    std::optional<std::string> failure;
    if (!answer)
        failure = answer.error().to_string();
    else if (answer->cmd != link_frame_status_answer || answer->data.size() < 10)
        failure = fmt::format("unexpected STATUS response: CMD 0x{}, len {}", hex_byte(answer->cmd), answer->data.size());
    if (failure) {
        set("/dali/status/connected", false);
        log("MCU status query failed", *failure);
        return;
    }
    const McuStatus s = *decode_mcu_status(answer->data);
    set("/dali/status/connected", true);
    if (s.uptime < last_uptime_ || s.uptime >= static_cast<uint64_t>(last_uptime_) + 60) {
        last_uptime_ = s.uptime;
        set("/dali/status/mcu", {{"firmware", fmt::format("{}.{}", s.firmware_major, s.firmware_minor)}, {"uptime", s.uptime}});
    }
    for (int i = 0; i < 2; ++i)
        set(dali_bus_status_path(fmt::format("ch{}", i + 1)),
            {{"bus", std::string(mcu_bus_state_name(s.bus_state[i]))},
             {"power", s.power[i]},
             {"currentMa", static_cast<uint64_t>(s.current_ma[i])}});
}

void DaliRuntime::publish_counters() {
    DaliBusCounters& counters = dali_bus_counters();
    for (int i = 0; i < 2; ++i) {
        const ChannelCounters& c = counters.channels[i];
        set(dali_bus_status_path(fmt::format("ch{}", i + 1)),
            {{"txCount", c.tx_count.load()},
             {"rxCount", c.rx_count.load()},
             {"collisions", c.collisions.load()},
             {"busErrors", c.bus_errors.load()},
             {"timeouts", c.timeouts.load()},
             {"eventCount", c.event_count.load()}});
    }
}

void DaliRuntime::write_initial_gear_state(uint8_t ch, uint8_t address) {
    set(dali_gear_status_path(ch, address), initial_gear_state());
}

std::chrono::milliseconds DaliRuntime::jitter(std::chrono::seconds period) {
    const uint8_t c = jitter_counter.fetch_add(1);
    const auto m = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
    const uint64_t r = m / 8;
    if (r == 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<int64_t>((static_cast<uint64_t>(c) * 7919) % r));
}

template <class Device>
void DaliRuntime::record_answer(Device& device, const std::string& online_path) {
    device.missed = 0;
    if (!device.online) {
        device.online = true;
        set(online_path, true);
    }
}

template <class Device>
void DaliRuntime::record_miss(Device& device, const std::string& online_path, std::string_view message, uint8_t ch) {
    if (!device.online) return;
    if (device.missed < 255) ++device.missed;
    if (device.missed >= offline_after_misses) {
        device.online = false;
        set(online_path, false);
        log(std::string(message), fmt::format("ch{} addr={}", ch, device.address));
    }
}

void DaliRuntime::poll_gear(uint8_t ch) {
    auto& list = channel_slot(ch).gear;
    auto& counter = gear_counter_[slot_of(ch)];
    // The first gear due from the counter on: the thread sleeps until one is
    // due (next_due), so a pass that stepped past gear not due yet would only
    // wake it again and again on the way to that one.
    const SteadyTime t = now();
    std::size_t skip = 0;
    while (skip < list.size() && !gear_due(list[(counter + skip) % list.size()], t, state_slot(ch).busy)) ++skip;
    if (skip == list.size()) return;
    DaliGear& g = list[(counter + skip) % list.size()];
    counter += skip + 1;
    const std::string online = dali_gear_status_path(ch, g.address, "online");
    if (g.level_period.count() != 0 && now() - g.next_level >= g.level_period) {
        g.next_level = now() + jitter(g.level_period);
        auto r = dali_query(deps_.bus, ch, g.address, 0xA0);
        if (r && r->response) {
            record_answer(g, online);
            set(dali_gear_status_path(ch, g.address, "level"), static_cast<uint64_t>(*r->response));
        } else {
            if (!r && r.error().kind != DaliError::Kind::Timeout)
                log("Poll error", fmt::format("ch{} addr={}: {}", ch, g.address, r.error().to_string()));
            record_miss(g, online, "Device offline", ch);
        }
    }
    if (g.status_period.count() != 0 && now() - g.next_status >= g.status_period) {
        g.next_status = now() + jitter(g.status_period);
        auto r = dali_query(deps_.bus, ch, g.address, 0x90);
        if (r && r->response) {
            record_answer(g, online);
            const uint8_t b = *r->response;
            set(dali_gear_status_path(ch, g.address, "status"), static_cast<uint64_t>(b));
            static constexpr const char* bits[] = {"statusControlGearFailure", "statusLampFailure", "statusLampArcPowerOn",
                                                   "statusLimitError",         "statusFadeRunning", "statusResetState",
                                                   "statusMissingShortAddress", "statusPowerCycleSeen"};
            for (int i = 0; i < 8; ++i) set(dali_gear_status_path(ch, g.address, bits[i]), static_cast<bool>((b >> i) & 1));
        } else {
            if (!r && r.error().kind != DaliError::Kind::Timeout)
                log("Poll error", fmt::format("ch{} addr={}: {}", ch, g.address, r.error().to_string()));
            record_miss(g, online, "Device offline", ch);
        }
        if (g.type_known)
            for (auto& [key, value] : dali_read_dt_status(deps_.bus, ch, g.address, g.device_type))
                set(dali_gear_status_path(ch, g.address, key), std::move(value));
    }
}

void DaliRuntime::poll_input(uint8_t ch) {
    auto& list = inputs_[slot_of(ch)];
    auto& counter = input_counter_[slot_of(ch)];
    DaliInputDevice& d = list[counter % list.size()];
    ++counter;
    if (contains(state_slot(ch).identify_input, d.address)) return;
    if (now() - d.mark < input_poll_period) return;
    d.mark = now();
    const std::string online = dali_input_status_path(ch, d.address, "online");
    auto r = dali_send24(deps_.bus, ch, static_cast<uint8_t>(d.address << 1 | 1), 0xFE, 0x30, true);
    if (r && r->response) {
        const uint8_t b = *r->response;
        set(dali_input_status_path(ch, d.address),
            {{"status", static_cast<uint64_t>(b)},
             {"inputDeviceError", static_cast<bool>(b & 1)},
             {"quiescentMode", static_cast<bool>(b >> 1 & 1)},
             {"missingShortAddress", static_cast<bool>(b >> 2 & 1)},
             {"applicationActive", static_cast<bool>(b >> 3 & 1)},
             {"applicationControllerError", static_cast<bool>(b >> 4 & 1)},
             {"powerCycleSeen", static_cast<bool>(b >> 5 & 1)},
             {"resetState", static_cast<bool>(b >> 6 & 1)}});
        record_answer(d, online);
    } else {
        record_miss(d, online, "Input device offline", ch);
    }
}

// ---- identification and blinking -------------------------------------------

const DaliGear* DaliRuntime::find_gear(uint8_t ch, uint8_t address) const {
    for (const auto& g : channels_[slot_of(ch)].gear)
        if (g.address == address) return &g;
    return nullptr;
}

void DaliRuntime::rebuild_busy(uint8_t ch) {
    auto& s = state_slot(ch);
    s.busy = s.identify;
    for (const auto& e : s.blink) s.busy.push_back(e.address);
}

void DaliRuntime::restore(uint8_t ch, const BlinkEntry& e) {
    if (e.level_known) {
        (void)dali_set_level(deps_.bus, ch, e.address, e.level);
        set(dali_gear_status_path(ch, e.address, "level"), static_cast<uint64_t>(e.level));
    } else {
        (void)dali_command(deps_.bus, ch, e.address, 0x05);
    }
}

void DaliRuntime::identify(const queued::Identify& c) {
    if (!channel_slot(c.ch).enabled) {
        print(fmt::format("[dali] ch{} is off \u2014 nothing to identify\n", c.ch));
        return;
    }
    print(fmt::format("[dali] Identify ch{} gear={}\n", c.ch, list_text(c.addresses)));
    auto& s = state_slot(c.ch);
    for (uint8_t a : s.identify)
        if (!contains(c.addresses, a)) (void)dali_query(deps_.bus, c.ch, a, 0x90);
    std::vector<BlinkEntry> kept;
    for (const auto& e : s.blink) {
        if (contains(c.addresses, e.address))
            restore(c.ch, e);
        else
            kept.push_back(e);
    }
    s.blink = std::move(kept);
    s.identify = c.addresses;
    s.next_refresh = now();
    s.deadline = now() + identify_lifetime;
    rebuild_busy(c.ch);
}

void DaliRuntime::identify_input(const queued::IdentifyInput& c) {
    if (!channel_slot(c.ch).enabled) {
        print(fmt::format("[dali] ch{} is off \u2014 nothing to identify\n", c.ch));
        return;
    }
    print(fmt::format("[dali] Identify ch{} input={}\n", c.ch, list_text(c.addresses)));
    auto& s = state_slot(c.ch);
    for (uint8_t a : s.identify_input)
        if (!contains(c.addresses, a)) (void)dali_input_query(deps_.bus, c.ch, a, 0x30);
    s.identify_input = c.addresses;
    s.next_refresh = now();
    s.deadline = now() + identify_lifetime;
    rebuild_busy(c.ch);
}

BlinkEntry DaliRuntime::new_blink_entry(uint8_t ch, uint8_t a) {
    BlinkEntry e;
    e.address = a;
    auto r = dali_query(deps_.bus, ch, a, 0xA0);
    if (r && r->response && *r->response != 255) {
        e.level_known = true;
        e.level = *r->response;
    } else if (auto v = get(dali_gear_status_path(ch, a, "level"))) {
        if (auto n = dali_non_negative(*v)) {
            e.level_known = true;
            e.level = static_cast<uint8_t>(*n & 0xFF);
        }
    }
    return e;
}

void DaliRuntime::blink(const queued::Blink& c) {
    if (!channel_slot(c.ch).enabled) {
        print(fmt::format("[dali] ch{} is off \u2014 nothing to blink\n", c.ch));
        return;
    }
    print(fmt::format("[dali] Blink ch{} gear={}\n", c.ch, list_text(c.addresses)));
    auto& s = state_slot(c.ch);
    std::vector<BlinkEntry> next;
    for (const auto& e : s.blink)
        if (!contains(c.addresses, e.address)) restore(c.ch, e);
    for (uint8_t a : c.addresses) {
        auto old = std::find_if(s.blink.begin(), s.blink.end(), [a](const BlinkEntry& e) { return e.address == a; });
        if (old != s.blink.end()) {
            next.push_back(*old);
            continue;
        }
        if (std::any_of(next.begin(), next.end(), [a](const BlinkEntry& e) { return e.address == a; })) continue;
        next.push_back(new_blink_entry(c.ch, a));
    }
    s.blink = std::move(next);
    std::vector<uint8_t> identify;
    for (uint8_t a : s.identify) {
        if (contains(c.addresses, a))
            (void)dali_query(deps_.bus, c.ch, a, 0x90);
        else
            identify.push_back(a);
    }
    s.identify = std::move(identify);
    s.phase = false;
    s.next_toggle = now();
    s.deadline = now() + identify_lifetime;
    rebuild_busy(c.ch);
}

void DaliRuntime::identify_tick(uint8_t ch) {
    auto& s = state_slot(ch);
    const bool active = !s.identify.empty() || !s.identify_input.empty() || !s.blink.empty();
    if (!active) return;
    if (now() >= s.deadline) {
        print(fmt::format("[dali] Identify stopped ch{} (5 min)\n", ch));
        for (uint8_t a : s.identify) (void)dali_query(deps_.bus, ch, a, 0x90);
        for (uint8_t a : s.identify_input) (void)dali_input_query(deps_.bus, ch, a, 0x30);
        for (const auto& e : s.blink) restore(ch, e);
        s.identify.clear();
        s.identify_input.clear();
        s.blink.clear();
        s.busy.clear();
        for (const char* leaf : {"identify", "identifyInput", "blink"})
            set(dali_commissioning_path(ch, leaf), nlohmann::json::array());
        return;
    }
    if (now() >= s.next_refresh) {
        for (uint8_t a : s.identify) {
            const DaliGear* g = find_gear(ch, a);
            if (g && g->type_known && g->device_type == 1) {
                (void)dali_frame(deps_.bus, ch, special_enable_device_type, 1);
                (void)dali_command_twice(deps_.bus, ch, a, 0xF0);
            } else {
                (void)dali_command_twice(deps_.bus, ch, a, 0x25);
            }
        }
        for (uint8_t a : s.identify_input) {
            const auto first = static_cast<uint8_t>(a << 1 | 1);
            if (dali_send24(deps_.bus, ch, first, 0xFE, 0x00, false)) (void)dali_send24(deps_.bus, ch, first, 0xFE, 0x00, false);
        }
        s.next_refresh = now() + identify_refresh_period;
    }
    if (!s.blink.empty() && now() >= s.next_toggle) {
        const bool was = s.phase;
        s.phase = !s.phase;
        for (const auto& e : s.blink) (void)dali_command(deps_.bus, ch, e.address, was ? 0x00 : 0x05);
        s.next_toggle = now() + blink_toggle_period;
    }
}

// ---- commands ----------------------------------------------------------------

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

uint8_t clamp_group(uint8_t g) {
    if (g <= max_group) return g;
    dali_print(fmt::format("[dali] Warning: group {} out of range 0-15, clamping to 15\n", g));
    return max_group;
}

}  // namespace

void DaliRuntime::execute(const DaliCommand& command) {
    std::visit(Overloaded{
                   [this](const queued::GearScan& c) { gear_scan(c.ch, c.mode); },
                   [this](const queued::InputScan& c) { input_scan(c.ch, c.mode); },
                   [this](const queued::Identify& c) { identify(c); },
                   [this](const queued::IdentifyInput& c) { identify_input(c); },
                   [this](const queued::Blink& c) { blink(c); },
                   [this](const queued::ReadDeviceInfo& c) { read_device_info(c.ch, c.address, false); },
                   [this](const queued::ReadInputDeviceInfo& c) { read_device_info(c.ch, c.address, true); },
                   [this](const queued::ReadGearConfig& c) { read_gear_config(c.ch, c.address); },
                   [this](const queued::WriteGearConfig& c) { write_gear_config(c.ch, c.address); },
                   [this](const queued::DtCommand& c) { dt_command(c); },
                   [this](const queued::ReadDtStatus& c) { read_dt_status(c.ch, c.address); },
                   [this](const queued::ReadGroups& c) { dali_publish_groups(c.ch, c.address); },
                   [this](const queued::WriteGroups& c) { write_groups(c.ch, c.address); },
                   [this](const queued::ReadScenes& c) { dali_publish_scenes(c.ch, c.address); },
                   [this](const queued::WriteScenes& c) { write_scenes(c.ch, c.address); },
                   [this](const queued::SetGearAddress& c) { set_gear_address(c.ch, c.address, c.new_address); },
                   [this](const queued::SetInputAddress& c) { set_input_address(c.ch, c.address, c.new_address); },
                   [this](const queued::ReadInstanceConfig& c) { read_instance_config(c.ch, c.address, c.instance); },
                   [this](const queued::WriteInstanceConfig& c) { write_instance_config(c.ch, c.address, c.instance); },
                   [this](const queued::GearLevel& c) { gear_level(c); },
                   [this](const queued::GearCommand& c) { gear_command(c); },
                   [this](const queued::GroupLevel& c) { group_level(c); },
                   [this](const queued::GroupCommand& c) { group_command(c); },
                   [this](const queued::BroadcastLevel& c) { broadcast_level(c); },
                   [this](const queued::Scene& c) { scene(c); },
                   [this](const queued::BusPower& c) { bus_power(c); },
                   [this](const queued::Raw16& c) { raw_frames(c.ch, c.frames, 16); },
                   [this](const queued::Raw24& c) { raw_frames(c.ch, c.frames, 24); },
                   [this](const queued::GearReload& c) { gear_reload(c.ch); },
                   [this](const queued::GearDiscover& c) { gear_discover(c.ch); },
               },
               command);
}

void DaliRuntime::gear_level(const queued::GearLevel& c) {
    if (auto r = dali_set_level(deps_.bus, c.ch, c.address, c.level); !r)
        log("DAPC failed", fmt::format("ch{} addr={} level={}: {}", c.ch, c.address, c.level, r.error().to_string()));
}

void DaliRuntime::gear_command(const queued::GearCommand& c) {
    if (auto r = dali_command(deps_.bus, c.ch, c.address, c.opcode); !r)
        log("Command failed",
            fmt::format("ch{} addr={} opcode=0x{}: {}", c.ch, c.address, hex_byte(c.opcode), r.error().to_string()));
    set(dali_gear_status_path(c.ch, c.address, "command"), nullptr);
}

void DaliRuntime::group_level(const queued::GroupLevel& c) {
    const uint8_t g = clamp_group(c.group);
    if (auto r = dali_frame(deps_.bus, c.ch, static_cast<uint8_t>(0x80 + 2 * g), c.level); !r)
        log("Group DAPC failed", fmt::format("ch{} group={} level={}: {}", c.ch, g, c.level, r.error().to_string()));
}

void DaliRuntime::group_command(const queued::GroupCommand& c) {
    const uint8_t g = clamp_group(c.group);
    if (auto r = dali_frame(deps_.bus, c.ch, static_cast<uint8_t>(0x81 + 2 * g), c.opcode); !r)
        log("Group command failed",
            fmt::format("ch{} group={} opcode=0x{}: {}", c.ch, g, hex_byte(c.opcode), r.error().to_string()));
    set(dali_group_status_path(c.ch, g, "command"), nullptr);
}

void DaliRuntime::broadcast_level(const queued::BroadcastLevel& c) {
    if (auto r = dali_frame(deps_.bus, c.ch, 0xFE, c.level); !r)
        log("Broadcast DAPC failed", fmt::format("ch{} level={}: {}", c.ch, c.level, r.error().to_string()));
}

void DaliRuntime::scene(const queued::Scene& c) {
    if (auto r = dali_frame(deps_.bus, c.ch, 0xFF, static_cast<uint8_t>(0x10 + (c.scene & 0x0F))); !r)
        log("Scene recall failed", fmt::format("ch{} scene={}: {}", c.ch, c.scene, r.error().to_string()));
    set(dali_status_channel_path(c.ch, "scene"), nullptr);
}

void DaliRuntime::bus_power(const queued::BusPower& c) {
    print(fmt::format("[dali] Bus power ch{} \u2192 {}\n", c.ch, c.on));
    if (auto r = dali_bus_power(deps_.bus, c.ch, c.on); !r)
        log("Failed to set bus power", fmt::format("ch{}: {}", c.ch, r.error()));
    set(dali_bus_status_path(fmt::format("ch{}/power", c.ch)), c.on);
}

void DaliRuntime::raw_frames(uint8_t ch, const nlohmann::json& frames, int bits) {
    const std::string rx = bits == 16 ? "raw16Rx" : "raw24Rx";
    const std::string tx = bits == 16 ? "raw16Tx" : "raw24Tx";
    set(dali_status_channel_path(ch, rx), dali_raw_frames(deps_.bus, ch, frames, bits), true);
    set(dali_status_channel_path(ch, tx), nullptr);
}

}  // namespace tavik::dali

// Maintenance of single devices: memory bank 0, groups, scenes, gear and
// instance configuration, device-type commands and short-address changes.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dali/console.hpp"
#include "dali/gear_config.hpp"
#include "dali/input_commission.hpp"
#include "dali/input_config.hpp"
#include "dali/memory.hpp"
#include "dali/runtime.hpp"
#include "json/json.hpp"
#include "loggers/logger.hpp"

namespace tavik::dali {

namespace {

constexpr uint8_t query_groups_low = 0xC0;
constexpr uint8_t query_groups_high = 0xC1;
constexpr uint8_t query_scene_level = 0xB0;
constexpr uint8_t read_memory_location = 0xC5;
constexpr uint8_t add_to_group = 0x60;
constexpr uint8_t remove_from_group = 0x70;
constexpr uint8_t set_scene = 0x40;
constexpr uint8_t remove_from_scene = 0x50;
constexpr std::size_t bank0_reads = 18;

Result<uint8_t, DaliError> answer(DaliOutcome r) {
    if (!r) return Err{r.error()};
    if (!r->response) return Err{DaliError{DaliError::Kind::Timeout, {}}};
    return *r->response;
}

// A failure as its log detail; a missing answer reads as a timeout.
std::string error_text(const DaliError& e) { return e.to_string(); }

// The device that answered at `from` now answers at `to`; one that held `to` before is gone.
template <class Device>
void readdress(std::vector<Device>& list, uint8_t from, uint8_t to) {
    std::erase_if(list, [to](const Device& d) { return d.address == to; });
    for (auto& d : list)
        if (d.address == from) d.address = to;
}

// The items of a config write ({"key": ..., "value": ...}) that name one of
// `fields`, each with its value's low byte; items of any other form are left out.
using ConfigWrite = std::pair<const GearConfigField*, uint8_t>;
std::vector<ConfigWrite> config_writes(const nlohmann::json& config, const std::vector<const GearConfigField*>& fields) {
    std::vector<ConfigWrite> out;
    if (!config.is_array()) return out;
    for (const auto& item : config) {
        if (!item.is_object()) continue;
        auto key = item.find("key");
        auto value = item.find("value");
        if (key == item.end() || !key->is_string() || value == item.end()) continue;
        auto v = dali_non_negative(*value);
        if (!v) continue;
        auto field = std::find_if(fields.begin(), fields.end(),
                                  [&](const GearConfigField* f) { return f->key == key->get_ref<const std::string&>(); });
        if (field != fields.end()) out.emplace_back(*field, static_cast<uint8_t>(*v & 0xFF));
    }
    return out;
}

}  // namespace

DaliOutcome dali_set_dtr0(DaliBus& bus, uint8_t ch, uint8_t value) { return dali_frame(bus, ch, special_dtr0, value); }

Result<std::vector<uint8_t>, DaliError> dali_read_groups(DaliBus& bus, uint8_t ch, uint8_t address) {
    auto low = answer(dali_query(bus, ch, address, query_groups_low));
    if (!low) return Err{low.error()};
    auto high = answer(dali_query(bus, ch, address, query_groups_high));
    if (!high) return Err{high.error()};
    std::vector<uint8_t> groups;
    for (uint8_t i = 0; i < 8; ++i)
        if (*low >> i & 1) groups.push_back(i);
    for (uint8_t i = 0; i < 8; ++i)
        if (*high >> i & 1) groups.push_back(static_cast<uint8_t>(8 + i));
    return groups;
}

Result<std::array<std::optional<uint8_t>, 16>, DaliError> dali_read_scenes(DaliBus& bus, uint8_t ch, uint8_t address) {
    std::array<std::optional<uint8_t>, 16> scenes{};
    for (uint8_t n = 0; n < 16; ++n) {
        auto level = answer(dali_query(bus, ch, address, static_cast<uint8_t>(query_scene_level + n)));
        if (!level) return Err{level.error()};
        if (*level != 255) scenes[n] = *level;
    }
    return scenes;
}

std::optional<uint8_t> dali_dt_command_opcode(uint8_t device_type, std::string_view name) {
    static constexpr std::pair<std::string_view, uint8_t> dt1[] = {
        {"rest", 0xE0},           {"inhibit", 0xE1},           {"resetInhibit", 0xE2},
        {"startFunctionTest", 0xE3}, {"startDurationTest", 0xE4}, {"stopTest", 0xE5},
        {"resetFunctionTestFlag", 0xE6}, {"resetDurationTestFlag", 0xE7}, {"resetLampTime", 0xE8}};
    static constexpr std::pair<std::string_view, uint8_t> dt6[] = {
        {"referenceSystemPower", 0xE0}, {"enableCurrentProtector", 0xE1}, {"disableCurrentProtector", 0xE2}};
    std::span<const std::pair<std::string_view, uint8_t>> table;
    if (device_type == 1) table = dt1;
    if (device_type == 6) table = dt6;
    for (auto [n, op] : table)
        if (n == name) return op;
    return std::nullopt;
}

void DaliRuntime::dali_publish_groups(uint8_t ch, uint8_t a) {
    print(fmt::format("[dali] Reading groups ch{} addr={}\n", ch, a));
    auto groups = dali_read_groups(deps_.bus, ch, a);
    if (groups) {
        set(dali_gear_status_path(ch, a, "groups"), *groups);
        print(fmt::format("[dali] Groups: [{}]\n", fmt::join(*groups, ", ")));
    } else {
        log("Failed to read groups", fmt::format("ch{} addr={}: {}", ch, a, error_text(groups.error())));
    }
    set(dali_gear_status_path(ch, a, "readGroups"), false);
}

void DaliRuntime::dali_publish_scenes(uint8_t ch, uint8_t a) {
    print(fmt::format("[dali] Reading scenes ch{} addr={}\n", ch, a));
    auto scenes = dali_read_scenes(deps_.bus, ch, a);
    if (scenes) {
        nlohmann::json value = nlohmann::json::object();
        for (std::size_t n = 0; n < scenes->size(); ++n)
            if ((*scenes)[n]) value[std::to_string(n)] = static_cast<uint64_t>(*(*scenes)[n]);
        // Replaced, not merged: a merge would keep scenes the gear no longer has.
        if (get(dali_gear_status_path(ch, a, "scenes"))) set(dali_gear_status_path(ch, a, "scenes"), nullptr);
        set(dali_gear_status_path(ch, a, "scenes"), std::move(value));
        print("[dali] Scenes read complete\n");
    } else {
        log("Failed to read scenes", fmt::format("ch{} addr={}: {}", ch, a, error_text(scenes.error())));
    }
    set(dali_gear_status_path(ch, a, "readScenes"), false);
}

void DaliRuntime::read_device_info(uint8_t ch, uint8_t a, bool input) {
    DaliBus& bus = deps_.bus;
    const uint8_t addr = std::min<uint8_t>(a, max_short_address);
    bool dtr_ok = true;
    auto dtr = [&](uint8_t gear_code, uint8_t input_code, uint8_t value) {
        return input ? dali_send24(bus, ch, input_special, input_code, value, false)
                     : dali_frame(bus, ch, gear_code, value);
    };
    if (!dtr(special_dtr1, input_dtr1, 0)) {
        print(fmt::format("[dali] memory: DTR1 set failed ch={} addr={}\n", ch, a));
        dtr_ok = false;
    } else if (!dtr(special_dtr0, input_dtr0, 3)) {
        print(fmt::format("[dali] memory: DTR0 set failed ch={} addr={}\n", ch, a));
        dtr_ok = false;
    }
    std::vector<uint8_t> bytes;
    if (dtr_ok) {
        for (std::size_t i = 0; i < bank0_reads; ++i) {
            auto r = input ? dali_send24(bus, ch, static_cast<uint8_t>(addr * 2 + 1), 0xFF, 0x3C, true)
                           : dali_query(bus, ch, a, read_memory_location);
            if (r && r->response) {
                bytes.push_back(*r->response);
                continue;
            }
            if (!bytes.empty()) bytes.resize(bank0_reads, 0xFF);
            break;
        }
    }
    const std::string base = input ? dali_input_status_path(ch, a) : dali_gear_status_path(ch, a);
    if (bytes.empty()) {
        print(input ? fmt::format("[dali] Memory bank 0 read failed ch{} input addr={}\n", ch, a)
                    : fmt::format("[dali] Memory bank 0 read failed ch{} addr={}\n", ch, a));
    } else {
        auto pairs = dali_parse_bank0(bytes);
        std::vector<std::string> shown;
        for (const auto& [key, value] : pairs)
            shown.push_back(fmt::format("{}={}", key, value.is_string() ? value.get<std::string>() : json::to_compact(value)));
        print(fmt::format("[dali] {}ch{} addr={}: {}\n", input ? "Input device info " : "Device info ", ch, a,
                          fmt::join(shown, ", ")));
        for (auto& [key, value] : pairs) set(base + "/" + key, value);
    }
    set(base + "/readDeviceInfo", false);
}

void DaliRuntime::write_groups(uint8_t ch, uint8_t a) {
    DaliBus& bus = deps_.bus;
    print(fmt::format("[dali] Writing groups ch{} addr={}\n", ch, a));
    auto wanted_value = get(dali_gear_status_path(ch, a, "groups"));
    if (wanted_value && wanted_value->is_array()) {
        std::vector<uint8_t> wanted;
        for (const auto& v : *wanted_value)
            if (auto n = dali_non_negative(v)) wanted.push_back(static_cast<uint8_t>(*n & 0xFF));
        auto run = [&]() -> Result<void, DaliError> {
            auto current = dali_read_groups(bus, ch, a);
            if (!current) return Err{current.error()};
            for (uint8_t g : *current)
                if (std::find(wanted.begin(), wanted.end(), g) == wanted.end())
                    if (auto r = dali_command_twice(bus, ch, a, static_cast<uint8_t>(remove_from_group + g)); !r)
                        return Err{r.error()};
            for (uint8_t g : wanted) {
                if (g > max_group) {
                    print(fmt::format("[dali] Warning: group {} out of range 0-15, ignoring\n", g));
                    continue;
                }
                if (std::find(current->begin(), current->end(), g) != current->end()) continue;
                if (auto r = dali_command_twice(bus, ch, a, static_cast<uint8_t>(add_to_group + g)); !r) return Err{r.error()};
            }
            return {};
        };
        if (auto r = run(); !r)
            log("Failed to write groups", fmt::format("ch{} addr={}: {}", ch, a, error_text(r.error())));
    }
    dali_publish_groups(ch, a);
    set(dali_gear_status_path(ch, a, "writeGroups"), false);
}

void DaliRuntime::write_scenes(uint8_t ch, uint8_t a) {
    DaliBus& bus = deps_.bus;
    auto wanted = get(dali_gear_status_path(ch, a, "scenes"));
    print(fmt::format("[dali] Writing scenes ch{} addr={} data={}\n", ch, a,
                      wanted ? json::to_compact(*wanted) : std::string("null")));
    auto current = dali_read_scenes(bus, ch, a);
    std::array<std::optional<uint8_t>, 16> now_set{};
    if (current) now_set = *current;
    if (wanted && wanted->is_object()) {
        for (uint8_t n = 0; n < 16; ++n) {
            if (!now_set[n] || wanted->contains(std::to_string(n))) continue;
            if (auto r = dali_command_twice(bus, ch, a, static_cast<uint8_t>(remove_from_scene + n)); !r)
                log("Failed to remove scene", fmt::format("ch{} addr={} scene={}: {}", ch, a, n, error_text(r.error())));
        }
        for (const auto& [name, value] : wanted->items()) {
            auto n = dali_address_name(name);
            auto level = dali_non_negative(value);
            if (!n || *n > max_scene || !level) continue;
            auto r = dali_set_dtr0(bus, ch, static_cast<uint8_t>(*level & 0xFF));
            if (r) r = dali_command_twice(bus, ch, a, static_cast<uint8_t>(set_scene + *n));
            if (!r) log("Failed to set scene", fmt::format("ch{} addr={} scene={}: {}", ch, a, *n, error_text(r.error())));
        }
    }
    dali_publish_scenes(ch, a);
    set(dali_gear_status_path(ch, a, "writeScenes"), false);
}

void DaliRuntime::read_gear_config(uint8_t ch, uint8_t a) {
    print(fmt::format("[dali] Reading gear config ch{} addr={}\n", ch, a));
    set(dali_gear_status_path(ch, a, "gearConfig"), nullptr);
    set(dali_gear_status_path(ch, a, "gearConfig"), dali_read_gear_config(deps_.bus, ch, a));
    set(dali_gear_status_path(ch, a, "readGearConfig"), nullptr);
    print(fmt::format("[dali] Gear config read complete ch{} addr={}\n", ch, a));
}

void DaliRuntime::write_gear_config(uint8_t ch, uint8_t a) {
    DaliBus& bus = deps_.bus;
    print(fmt::format("[dali] Writing gear config ch{} addr={}\n", ch, a));
    auto config = get(dali_gear_status_path(ch, a, "gearConfig"));
    if (!config) {
        print("[dali] No gearConfig to write\n");
        return;
    }
    auto t = dali_query(bus, ch, a, query_device_type);
    const std::optional<uint8_t> type = t && t->response ? t->response : std::nullopt;
    const auto fields = gear_config_fields(type);
    for (const auto& [field, byte] : config_writes(*config, fields)) {
        if (!field->writable) continue;
        if (field->set >= first_device_type_command && type) (void)dali_frame(bus, ch, special_enable_device_type, *type);
        auto r = dali_set_dtr0(bus, ch, byte);
        if (r) r = dali_command_twice(bus, ch, a, field->set);
        if (!r) log("Failed to write gear config", fmt::format("{}: {}", field->key, error_text(r.error())));
    }
    set(dali_gear_status_path(ch, a, "gearConfig"), dali_read_gear_config(bus, ch, a));
    set(dali_gear_status_path(ch, a, "writeGearConfig"), nullptr);
    print(fmt::format("[dali] Gear config write complete ch{} addr={}\n", ch, a));
}

void DaliRuntime::read_dt_status(uint8_t ch, uint8_t a) {
    if (const DaliGear* g = find_gear(ch, a); g && g->type_known)
        for (auto& [key, value] : dali_read_dt_status(deps_.bus, ch, a, g->device_type))
            set(dali_gear_status_path(ch, a, key), std::move(value));
    set(dali_gear_status_path(ch, a, "readDtStatus"), nullptr);
}

void DaliRuntime::dt_command(const queued::DtCommand& c) {
    if (auto opcode = dali_dt_command_opcode(c.device_type, c.name)) {
        auto r = dali_frame(deps_.bus, c.ch, special_enable_device_type, c.device_type);
        if (r) r = dali_command_twice(deps_.bus, c.ch, c.address, *opcode);
        if (!r)
            log("DT command failed",
                fmt::format("ch{} addr={} cmd={}: {}", c.ch, c.address, c.name, error_text(r.error())));
    }
    set(dali_gear_status_path(c.ch, c.address, "dtCommand"), nullptr);
}

void DaliRuntime::move_record(const std::string& from, const std::string& to) {
    if (auto entry = get(from)) {
        // The entry replaces what was at the new address; a merge would mix two devices' settings.
        set(to, nullptr);
        set(to, std::move(*entry));
        set(from, nullptr);
    }
}

void DaliRuntime::set_gear_address(uint8_t ch, uint8_t a, uint8_t b) {
    if (a == b) {
        print("[dali] setAddress: same address, nothing to do\n");
        set(dali_gear_status_path(ch, a, "setAddress"), nullptr);
        return;
    }
    print(fmt::format("[dali] Changing address ch{} {} -> {}\n", ch, a, b));
    auto r = dali_set_dtr0(deps_.bus, ch, static_cast<uint8_t>(b * 2 + 1));
    if (r) r = dali_command_twice(deps_.bus, ch, a, set_short_address);
    if (!r) {
        log("Address change failed", fmt::format("ch{} {}->{}: {}", ch, a, b, error_text(r.error())));
        set(dali_gear_status_path(ch, a, "setAddress"), nullptr);
        return;
    }
    move_record(dali_conf_gear_path(ch, a), dali_conf_gear_path(ch, b));
    set(dali_gear_status_path(ch, a), nullptr);
    set(dali_gear_status_path(ch, b), {{"level", nullptr}, {"status", nullptr}, {"online", false}});
    auto& list = channel_slot(ch).gear;
    readdress(list, a, b);
    std::sort(list.begin(), list.end(), [](const DaliGear& x, const DaliGear& y) { return x.address < y.address; });
    print(fmt::format("[dali] Address changed ch{} {} -> {}\n", ch, a, b));
}

void DaliRuntime::set_input_address(uint8_t ch, uint8_t a, uint8_t b) {
    if (a == b) {
        print("[dali-input] setAddress: same address, nothing to do\n");
        set(dali_input_status_path(ch, a, "setAddress"), nullptr);
        return;
    }
    print(fmt::format("[dali-input] Changing address ch{} {} -> {}\n", ch, a, b));
    const auto first = static_cast<uint8_t>(std::min<uint8_t>(a, max_short_address) * 2 + 1);
    auto r = dali_send24(deps_.bus, ch, input_special, input_dtr0, b, false);
    if (r) r = dali_send24(deps_.bus, ch, first, input_device_byte, input_set_short_address, false);
    if (r) r = dali_send24(deps_.bus, ch, first, input_device_byte, input_set_short_address, false);
    if (!r) {
        log("Input address change failed", fmt::format("ch{} {}->{}: {}", ch, a, b, error_text(r.error())));
        set(dali_input_status_path(ch, a, "setAddress"), nullptr);
        return;
    }
    move_record(dali_conf_input_path(ch, a), dali_conf_input_path(ch, b));
    set(dali_input_status_path(ch, a), nullptr);
    readdress(inputs_[slot_of(ch)], a, b);
    print(fmt::format("[dali-input] Address changed ch{} {} -> {}\n", ch, a, b));
}

std::optional<uint8_t> DaliRuntime::instance_type(uint8_t ch, uint8_t a, uint8_t i, bool& has_conf) {
    auto conf = get(dali_conf_input_path(ch, a));
    has_conf = conf.has_value();
    if (!conf) {
        print(fmt::format("[dali-input] No conf for addr={}\n", a));
        return std::nullopt;
    }
    if (conf->is_object())
        if (auto t = conf->find(fmt::format("instance{}Type", i)); t != conf->end())
            if (auto n = dali_non_negative(*t)) return static_cast<uint8_t>(*n & 0xFF);
    return uint8_t{0};
}

void DaliRuntime::read_instance_config(uint8_t ch, uint8_t a, uint8_t i) {
    print(fmt::format("[dali-input] Reading instance config ch{} addr={} inst={}\n", ch, a, i));
    bool has_conf = false;
    auto type = instance_type(ch, a, i, has_conf);
    if (!has_conf) return;
    set(dali_input_status_path(ch, a, "instanceConfig"), nullptr);
    set(dali_input_status_path(ch, a, "instanceConfig"), dali_read_instance_config(deps_.bus, ch, a, i, *type));
    set(dali_input_status_path(ch, a, "readInstanceConfig"), nullptr);
    print(fmt::format("[dali-input] Instance config read complete ch{} addr={} inst={}\n", ch, a, i));
}

void DaliRuntime::write_instance_config(uint8_t ch, uint8_t a, uint8_t i) {
    print(fmt::format("[dali-input] Writing instance config ch{} addr={} inst={}\n", ch, a, i));
    bool has_conf = false;
    auto type = instance_type(ch, a, i, has_conf);
    if (!has_conf) return;
    auto config = get(dali_input_status_path(ch, a, "instanceConfig"));
    if (!config) {
        print("[dali-input] No instanceConfig to write\n");
        return;
    }
    if (config->is_array()) {
        std::optional<ConfigWrite> scheme;
        for (const auto& [field, byte] : config_writes(*config, input_config_fields(*type))) {
            // The scheme changes how the device reports; the other fields go first.
            if (field->key == "eventScheme") {
                scheme = {field, byte};
                continue;
            }
            if (auto r = dali_write_instance_field(deps_.bus, ch, a, i, field->set, field->registers, byte); !r)
                log("Failed to write input config", fmt::format("{}: {}", field->key, error_text(r.error())));
        }
        if (scheme)
            if (auto r = dali_write_instance_field(deps_.bus, ch, a, i, scheme->first->set, scheme->first->registers,
                                                   scheme->second);
                !r)
                log("Failed to write input config", fmt::format("eventScheme: {}", error_text(r.error())));
    }
    set(dali_input_status_path(ch, a, "instanceConfig"), dali_read_instance_config(deps_.bus, ch, a, i, *type));
    set(dali_input_status_path(ch, a, "writeInstanceConfig"), nullptr);
    print(fmt::format("[dali-input] Instance config write complete ch{} addr={} inst={}\n", ch, a, i));
}

}  // namespace tavik::dali

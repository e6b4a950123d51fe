// Commissioning: random-address search, short addresses handed out and
// recorded, discovery of gear that already have one, and type discovery.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "dali/console.hpp"
#include "dali/gear_config.hpp"
#include "dali/input_commission.hpp"
#include "dali/input_event.hpp"
#include "dali/runtime.hpp"
#include "foundation/hex.hpp"

namespace tavik::dali {

namespace {
constexpr uint8_t query_control_gear_present = 0x91;
constexpr uint8_t set_short_address = 0x80;
constexpr uint8_t broadcast_byte = 0xFF;
}  // namespace

Result<DaliRuntime::CompareResult, DaliError> DaliRuntime::dali_compare(uint8_t ch) {
    auto r = special(deps_.bus, ch, special_compare, 0x00, true);
    if (r && r->response) {
        dali_print(fmt::format("[dali] COMPARE \u2192 YES (0x{})\n", hex_byte(*r->response)));
        return CompareResult{true, false};
    }
    if (r) {
        dali_print("[dali] COMPARE \u2192 no response (Ok)\n");
        return CompareResult{};
    }
    switch (r.error().kind) {
        case DaliError::Kind::Timeout:
            dali_print("[dali] COMPARE \u2192 no response (Timeout)\n");
            return CompareResult{};
        case DaliError::Kind::Collision:
            dali_print("[dali] COMPARE \u2192 YES (collision)\n");
            return CompareResult{true, true};
        default:
            dali_print(fmt::format("[dali] COMPARE \u2192 error: {}\n", r.error().to_string()));
            return Err{r.error()};
    }
}

uint8_t DaliRuntime::dali_next_free_gear_address(uint8_t ch, uint8_t start) {
    // Any entry holds its address, also one recorded without a type (the model
    // drops a null `type`, so the entry itself is the mark).
    for (unsigned a = start; a <= max_short_address; ++a)
        if (!get(dali_conf_gear_path(ch, static_cast<uint8_t>(a)))) return static_cast<uint8_t>(a);
    return 64;
}

void DaliRuntime::dali_commissioning_status(uint8_t ch, std::string_view state, std::optional<std::string> error) {
    nlohmann::json status = {{"state", std::string(state)}, {"target", "gear"}};
    if (error) status["error"] = *error;
    set(dali_commissioning_path(ch), std::move(status));
}

void DaliRuntime::dali_devices_found(uint8_t ch, uint32_t count) {
    set(dali_commissioning_path(ch, "devicesFound"), count);
}

void DaliRuntime::dali_record_gear(uint8_t ch, uint8_t address, bool type_known, uint8_t type) {
    const std::string name(type_known ? dali_device_type_name(type) : "Unknown");
    set(dali_conf_gear_path(ch, address), {{"name", fmt::format("{} {}", name, address)},
                                           {"type", type_known ? nlohmann::json(type) : nlohmann::json(nullptr)},
                                           {"typeName", name}});
}

Result<std::optional<uint32_t>, DaliError> DaliRuntime::binary_search(uint8_t ch, uint32_t lo, bool input, bool& clash) {
    clash = false;
    auto search = [&](uint32_t v) {
        if (input)
            return dali_input_search_addr(deps_.bus, ch, static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                          static_cast<uint8_t>(v));
        return dali_search_addr(deps_.bus, ch, v);
    };
    auto compare = [&]() -> Result<CompareResult, DaliError> {
        if (deps_.scan_stop_requested && deps_.scan_stop_requested(ch)) return Err{DaliError::ended(scan_stopped_text)};
        if (!input) return dali_compare(ch);
        auto r = dali_input_compare(deps_.bus, ch);
        if (!r) return Err{r.error()};
        return CompareResult{r->yes, r->collision};
    };
    if (lo > random_address_max) return std::optional<uint32_t>{};
    if (auto s = search(random_address_max); !s) return Err{s.error()};
    auto first = compare();
    if (!first) return Err{first.error()};
    if (!first->yes) {
        dali_print(input ? "[dali-input] No more devices found\n" : "[dali] No more devices found\n");
        return std::optional<uint32_t>{};
    }
    if (lo == random_address_max) {
        clash = first->collision;
        return std::optional<uint32_t>{lo};
    }
    uint32_t hi = random_address_max;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (auto s = search(mid); !s) return Err{s.error()};
        auto c = compare();
        if (!c) return Err{c.error()};
        if (c->yes)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (auto s = search(lo); !s) return Err{s.error()};
    auto last = compare();
    if (!last) return Err{last.error()};
    clash = last->collision;
    return std::optional<uint32_t>{lo};
}

Result<void, DaliError> DaliRuntime::count_met_device(uint32_t& met) {
    if (++met <= max_scan_devices) return {};
    return Err{DaliError::ended(fmt::format("scan ended: more than {} devices answered the search, more than a line "
                                            "holds \u2014 something on the line answers every COMPARE",
                                            max_scan_devices))};
}

Result<uint8_t, DaliError> DaliRuntime::next_unheld_input_address(uint8_t ch, unsigned from, const std::set<uint8_t>& held,
                                                                  bool consult_records) {
    for (unsigned a = from; a <= max_short_address; ++a) {
        const auto address = static_cast<uint8_t>(a);
        if (held.count(address)) continue;
        if (consult_records && dali_next_free_input_address(deps_.model, ch, address) != address) continue;
        // A device the search has not reached yet may hold it: ask the line.
        auto q = dali_input_query(deps_.bus, ch, address, input_query_device_status);
        if ((q && q->response) || (!q && q.error().kind == DaliError::Kind::Collision)) {
            dali_print(fmt::format("[dali-input] Address {} is held by a device on the line \u2014 skipping\n", a));
            continue;
        }
        if (!q && q.error().kind != DaliError::Kind::Timeout) return Err{q.error()};
        return address;
    }
    return input_no_free_address;
}

std::vector<DaliGear> DaliRuntime::rebuild_gear_list(uint8_t ch, bool initial_for_all, bool read_new) {
    auto& c = chan(ch);
    std::vector<DaliGear> old = std::move(c.gear);
    c.gear = dali_read_gear_list(deps_.model, ch, now());
    for (const DaliGear& g : c.gear) {
        const bool known = std::any_of(old.begin(), old.end(), [&](const DaliGear& o) { return o.address == g.address; });
        if (initial_for_all || !known) write_initial_gear_state(ch, g.address);
        if (read_new && !known) {
            dali_publish_groups(ch, g.address);
            dali_publish_scenes(ch, g.address);
        }
    }
    return c.gear;
}

void DaliRuntime::gear_scan(uint8_t ch, uint8_t mode) {
    DaliBus& bus = deps_.bus;
    dali_print(fmt::format("[dali] Starting commissioning scan ch{}, mode=0x{}\n", ch, hex_byte(mode)));
    dali_commissioning_status(ch, "running");
    dali_devices_found(ch, 0);
    (void)special(bus, ch, special_terminate, 0x00, false);
    uint32_t found = 0;

    auto body = [&]() -> Result<void, DaliError> {
        if (mode == 0x00) {
            dali_print("[dali] Clearing all device addresses on bus\n");
            if (auto r = special(bus, ch, special_dtr0, 0xFF, false); !r) return Err{r.error()};
            if (auto r = dali_frame_twice(bus, ch, broadcast_byte, set_short_address); !r) return Err{r.error()};
            dali_print(fmt::format("[dali] Clearing device config for ch{}\n", ch));
            if (auto conf = get(dali_conf_gear_path(ch)); conf && conf->is_object()) {
                nlohmann::json cleared = nlohmann::json::object();
                for (const auto& [name, member] : conf->items()) {
                    bool number = !name.empty() && name.size() <= 3 &&
                                  std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
                    if (number && std::stoul(name) <= 255) cleared[name] = nullptr;
                }
                if (!cleared.empty()) set(dali_conf_gear_path(ch), std::move(cleared));
            }
        }
        if (auto r = special_twice(bus, ch, special_initialise, mode); !r) return r;
        uint8_t a = dali_next_free_gear_address(ch, 0);
        int clashes = 0;
        uint32_t met = 0;
        for (;;) {  // one round per RANDOMISE
            if (auto r = special_twice(bus, ch, special_randomise, 0x00); !r) return r;
            dali_print("[dali] Waiting 100ms for RANDOMISE...\n");
            deps_.sleep(randomise_wait);
            dali_print("[dali] Starting binary search\n");
            uint32_t lo = 0;
            bool rerandomise = false;
            while (!rerandomise) {
                if (a > max_short_address) {
                    dali_print("[dali] All 64 addresses assigned\n");
                    return {};
                }
                bool clash = false;
                auto searched = binary_search(ch, lo, false, clash);
                if (!searched) return Err{searched.error()};
                if (!*searched) return {};
                if (clash) {
                    ++clashes;
                    if (clashes >= max_clashes) {
                        dali_print("[dali] Too many clashes, stopping\n");
                        return {};
                    }
                    dali_print(fmt::format("[dali] Clash detected \u2014 re-randomising ({}/{})\n", clashes, max_clashes));
                    rerandomise = true;
                    continue;
                }
                const uint32_t r = **searched;
                if (auto m = count_met_device(met); !m) return m;
                dali_print(fmt::format("[dali] Device found at random addr 0x{}\n", hex6(r)));
                const auto param = static_cast<uint8_t>(a * 2 + 1);
                if (auto p = special(bus, ch, special_program_short_address, param, false); !p) return Err{p.error()};
                lo = r + 1;
                bool accepted = false;
                for (int k = 1; k <= verify_attempts && !accepted; ++k) {
                    deps_.sleep(gear_verify_wait);
                    auto v = special(bus, ch, special_verify_short_address, param, true);
                    if (v && v->response) {
                        accepted = true;
                        if (*v->response == 0xFF)
                            dali_print(fmt::format("[dali] VERIFY addr={} \u2192 YES\n", a));
                        else
                            dali_print(fmt::format("[dali] VERIFY addr={} \u2192 response 0x{}\n", a, hex_byte(*v->response)));
                    } else if (v || v.error().kind == DaliError::Kind::Timeout) {
                        dali_print(fmt::format("[dali] VERIFY addr={} \u2192 FAILED\n", a));
                        if (k < verify_attempts) dali_print(fmt::format("[dali] Verify retry {}/5\n", k));
                    } else {
                        return Err{v.error()};
                    }
                }
                if (!accepted) {
                    dali_print("[dali] Verify failed \u2014 checking with QueryGearPresent\n");
                    auto q = dali_query(bus, ch, a, query_control_gear_present);
                    if (q && q->response) {
                        dali_print("[dali] Device responded \u2014 address accepted\n");
                        accepted = true;
                    } else {
                        dali_print("[dali] Device not responding \u2014 skipping\n");
                        (void)special(bus, ch, special_withdraw, 0x00, false);
                        continue;
                    }
                }
                (void)special(bus, ch, special_withdraw, 0x00, false);
                auto t = dali_query(bus, ch, a, query_device_type);
                const bool known = t && t->response;
                const uint8_t type = known ? *t->response : 0;
                dali_record_gear(ch, a, known, type);
                ++found;
                dali_devices_found(ch, found);
                dali_print(fmt::format("[dali] Assigned addr={} type={}\n", a,
                                       known ? dali_device_type_name(type) : std::string_view("Unknown")));
                a = dali_next_free_gear_address(ch, static_cast<uint8_t>(a + 1));
            }
        }
    };

    auto outcome = body();
    (void)special(bus, ch, special_terminate, 0x00, false);
    if (outcome) {
        dali_print(fmt::format("[dali] Commissioning complete: {} devices found\n", found));
        dali_commissioning_status(ch, "done");
        if (found > 0)
            if (auto s = deps_.save(); !s) dali_print(fmt::format("[dali] Warning: failed to save model: {}\n", s.error()));
    } else {
        const std::string text = outcome.error().to_string();
        dali_print(fmt::format("[dali] Commissioning error: {}\n", text));
        dali_commissioning_status(ch, "error", text);
    }
    set(dali_commissioning_path(ch, "command"), nullptr);
    if (outcome && found > 0) rebuild_gear_list(ch, true, false);
}

void DaliRuntime::input_scan(uint8_t ch, uint8_t mode) {
    DaliBus& bus = deps_.bus;
    dali_print(fmt::format("[dali-input] Starting input device scan ch{}, mode=0x{}\n", ch, hex_byte(mode)));
    dali_input_commissioning_status(deps_.model, ch, "running");
    dali_devices_found(ch, 0);
    (void)dali_input_special(bus, ch, input_terminate, 0x00, false);
    uint32_t found = 0;
    // Every device takes part in a scan of all; a device that already holds a
    // short address keeps it. The records are written once the scan has ended
    // well, so that a failed scan leaves them as they were.
    const bool all = mode == input_initialise_all;
    std::map<uint8_t, nlohmann::json> records;
    std::set<uint8_t> kept;
    std::set<uint8_t> held;

    auto describe = [&](uint8_t a) {
        auto n = dali_input_query(bus, ch, a, input_query_number_of_instances);
        const uint8_t instances = n && n->response ? *n->response : 0;
        nlohmann::json record = {{"name", fmt::format("Input {}", a)}, {"instances", instances}};
        for (unsigned i = 0; i < instances; ++i) {
            const auto first = static_cast<uint8_t>(a * 2 + 1);
            dali_print(fmt::format("[dali-input] TX query: {} {} 80 (addr={} inst={})\n", hex_byte(first), hex_byte(i),
                                   a, i));
            auto t = dali_send24(bus, ch, first, static_cast<uint8_t>(i), input_query_instance_type, true);
            const uint8_t type = t && t->response ? *t->response : 0;
            record[fmt::format("instance{}Type", i)] = type;
            record[fmt::format("instance{}TypeName", i)] = std::string(instance_type_name(type));
        }
        return std::make_pair(instances, std::move(record));
    };

    auto body = [&]() -> Result<void, DaliError> {
        if (auto r = dali_input_special_twice(bus, ch, input_initialise, mode); !r) return r;
        uint8_t a = all ? 0 : dali_next_free_input_address(deps_.model, ch, 0);
        int clashes = 0;
        uint32_t met = 0;
        for (;;) {
            if (auto r = dali_input_special_twice(bus, ch, input_randomise, 0x00); !r) return r;
            dali_print("[dali-input] Waiting 100ms for RANDOMISE...\n");
            deps_.sleep(randomise_wait);
            dali_print("[dali-input] Starting binary search\n");
            uint32_t lo = 0;
            bool rerandomise = false;
            while (!rerandomise) {
                if (a > max_short_address) {
                    dali_print("[dali-input] All 64 addresses assigned\n");
                    return {};
                }
                bool clash = false;
                auto searched = binary_search(ch, lo, true, clash);
                if (!searched) return Err{searched.error()};
                if (!*searched) return {};
                if (clash) {
                    ++clashes;
                    if (clashes >= max_clashes) {
                        dali_print("[dali-input] Too many clashes, stopping\n");
                        return {};
                    }
                    dali_print(fmt::format("[dali-input] Clash \u2014 re-randomising ({}/{})\n", clashes, max_clashes));
                    rerandomise = true;
                    continue;
                }
                const uint32_t r = **searched;
                if (auto m = count_met_device(met); !m) return m;
                dali_print(fmt::format("[dali-input] Device found at 0x{}\n", hex6(r)));
                lo = r + 1;

                // A device that holds an address no other found device holds keeps it.
                auto own = dali_input_special(bus, ch, input_query_short_address, 0x00, true);
                if (!own && own.error().kind != DaliError::Kind::Timeout && own.error().kind != DaliError::Kind::Collision)
                    return Err{own.error()};
                if (own && own->response && *own->response <= max_short_address && !held.count(*own->response)) {
                    const uint8_t s = *own->response;
                    held.insert(s);
                    kept.insert(s);
                    (void)dali_input_special(bus, ch, input_withdraw, 0x00, false);
                    auto [instances, record] = describe(s);
                    records[s] = std::move(record);
                    ++found;
                    dali_devices_found(ch, found);
                    dali_print(fmt::format("[dali-input] Kept addr={} instances={}\n", s, instances));
                    continue;
                }

                auto next = next_unheld_input_address(ch, a, held, !all);
                if (!next) return Err{next.error()};
                a = *next;
                if (a > max_short_address) {
                    dali_print("[dali-input] All 64 addresses assigned\n");
                    return {};
                }
                dali_print(fmt::format("[dali-input] PROGRAM SHORT ADDRESS addr={} param=0x{}\n", a, hex_byte(a)));
                if (auto p = dali_input_special(bus, ch, input_program_short_address, a, false); !p) return Err{p.error()};
                bool accepted = false;
                for (int k = 1; k <= verify_attempts && !accepted; ++k) {
                    deps_.sleep(input_verify_wait);
                    dali_print(fmt::format("[dali-input] VERIFY attempt {}/5\n", k));
                    auto v = dali_input_special(bus, ch, input_verify_short_address, a, true);
                    if (v && v->response) {
                        dali_print(fmt::format("[dali-input] VERIFY addr={} \u2192 YES\n", a));
                        accepted = true;
                    } else if (v || v.error().kind == DaliError::Kind::Timeout) {
                        dali_print(fmt::format("[dali-input] VERIFY addr={} \u2192 FAILED\n", a));
                    } else {
                        return Err{v.error()};
                    }
                }
                if (!accepted) {
                    dali_print("[dali-input] All VERIFY attempts failed \u2014 trying QueryDeviceStatus\n");
                    auto q = dali_input_query(bus, ch, a, input_query_device_status);
                    dali_print(fmt::format("[dali-input] QueryDeviceStatus at addr={} \u2192 {}\n", a, outcome_log_form(q)));
                    if (q && q->response) {
                        dali_print("[dali-input] Device responded \u2014 address accepted\n");
                        accepted = true;
                    } else {
                        dali_print("[dali-input] Device not responding \u2014 skipping\n");
                        (void)dali_input_special(bus, ch, input_withdraw, 0x00, false);
                        continue;
                    }
                }
                (void)dali_input_special(bus, ch, input_withdraw, 0x00, false);
                held.insert(a);
                auto [instances, record] = describe(a);
                records[a] = std::move(record);
                ++found;
                dali_devices_found(ch, found);
                dali_print(fmt::format("[dali-input] Assigned addr={} instances={}\n", a, instances));
                ++a;
            }
        }
    };

    auto outcome = body();
    (void)dali_input_special(bus, ch, input_terminate, 0x00, false);
    if (outcome) {
        // A scan of all saw every device: records of addresses it did not find
        // are gone, and a new device's record replaces whatever was there. A
        // device that kept its address keeps the name it was given.
        nlohmann::json cleared = nlohmann::json::object();
        auto conf = get(dali_conf_input_path(ch));
        if (all && conf && conf->is_object())
            for (const auto& [name, member] : conf->items())
                if (auto addr = dali_address_name(name); addr && !kept.count(*addr)) cleared[name] = nullptr;
        for (const auto& [addr, record] : records)
            if (!kept.count(addr)) cleared[std::to_string(addr)] = nullptr;
        if (!cleared.empty()) set(dali_conf_input_path(ch), std::move(cleared));
        for (auto& [addr, record] : records) {
            if (kept.count(addr))
                if (auto name = get(dali_conf_input_path(ch, addr) + "/name"); name && name->is_string())
                    record.erase("name");
            set(dali_conf_input_path(ch, addr), std::move(record));
        }
        dali_print(fmt::format("[dali-input] Scan complete: {} input devices found\n", found));
        dali_input_commissioning_status(deps_.model, ch, "done");
        if (found > 0)
            if (auto s = deps_.save(); !s)
                dali_print(fmt::format("[dali-input] Warning: failed to save model: {}\n", s.error()));
    } else {
        const std::string text = outcome.error().to_string();
        dali_print(fmt::format("[dali-input] Scan error: {}\n", text));
        dali_input_commissioning_status(deps_.model, ch, "error", text);
    }
    set(dali_commissioning_path(ch, "command"), nullptr);
}

void DaliRuntime::gear_discover(uint8_t ch) {
    dali_print(fmt::format("[dali] Discover existing ch{}\n", ch));
    dali_commissioning_status(ch, "running");
    dali_devices_found(ch, 0);
    uint32_t count = 0;
    for (uint8_t a = 0; a <= max_short_address; ++a) {
        auto entry = get(dali_conf_gear_path(ch, a));
        if (entry && entry->is_object())
            if (auto t = entry->find("type"); t != entry->end() && dali_non_negative(*t)) continue;
        auto r = dali_query(deps_.bus, ch, a, query_device_type);
        if (!r || !r->response) continue;
        const uint8_t t = *r->response;
        if (!entry)
            dali_record_gear(ch, a, true, t);
        else
            set(dali_conf_gear_path(ch, a), {{"type", t}, {"typeName", std::string(dali_device_type_name(t))}});
        ++count;
        dali_devices_found(ch, count);
        dali_print(fmt::format("[dali] Found existing ch{} addr={}: {}\n", ch, a, dali_device_type_name(t)));
    }
    dali_commissioning_status(ch, "done");
    if (count > 0)
        if (auto s = deps_.save(); !s) dali_print(fmt::format("[dali] Warning: failed to save after discovery: {}\n", s.error()));
    set(dali_commissioning_path(ch, "command"), nullptr);
    rebuild_gear_list(ch, false, true);
}

void DaliRuntime::gear_reload(uint8_t ch) {
    auto list = rebuild_gear_list(ch, false, true);
    dali_type_discovery(ch, list);
}

void DaliRuntime::dali_type_discovery(uint8_t ch, const std::vector<DaliGear>& gear) {
    uint32_t found = 0;
    for (const DaliGear& g : gear) {
        if (g.type_known) continue;
        auto r = dali_query(deps_.bus, ch, g.address, query_device_type);
        if (!r || !r->response) {
            dali_print(fmt::format("[dali] Type query failed ch{} addr={}\n", ch, g.address));
            continue;
        }
        const uint8_t t = *r->response;
        set(dali_conf_gear_path(ch, g.address), {{"type", t}, {"typeName", std::string(dali_device_type_name(t))}});
        dali_print(fmt::format("[dali] Discovered type ch{} addr={}: {} ({})\n", ch, g.address, t, dali_device_type_name(t)));
        ++found;
    }
    if (found > 0)
        if (auto s = deps_.save(); !s)
            dali_print(fmt::format("[dali] Warning: failed to save after type discovery: {}\n", s.error()));
}

}  // namespace tavik::dali

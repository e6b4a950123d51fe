// Commissioning: random-address search, short addresses handed out and
// recorded, discovery of gear that already have one, and type discovery.
//
// A scan of gear and a scan of input devices share their skeleton (begin,
// INITIALISE, rounds of RANDOMISE and binary search, clash and runaway
// bounds, end) and differ only in the frames they send and in what they do
// with a device the search has singled out.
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
constexpr uint8_t broadcast_byte = 0xFF;

// The limit of three digits keeps std::stoul in clear_gear_addresses from throwing or overflowing.
// A name such as 999 still passes here and is dropped there by the test against 255.
bool is_decimal_name(const std::string& name) {
    return !name.empty() && name.size() <= 3 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

// What a scan has reached: the line, the next short address to hand out, the
// low end of the search range, and its counts.
struct DaliRuntime::ScanState {
    uint8_t ch = 0;
    bool input = false;
    // Above max_short_address it means that no address is left, and scan_step ends the scan before
    // it searches again.
    uint8_t next_address = 0;
    // Goes back to 0 with each RANDOMISE and otherwise moves to one past the device last singled
    // out.
    uint32_t lo = 0;
    // Counts over the whole scan and is not reset by a new round, so repeated clashes cannot keep
    // the scan going for ever.
    int clashes = 0;
    uint32_t met = 0;    // devices singled out, verified or not
    uint32_t found = 0;  // devices that got or kept an address

    std::string_view tag() const { return input ? "[dali-input]" : "[dali]"; }
};

// An input scan writes its records only once it has ended well, so that a
// failed scan leaves the settings as they were.
struct DaliRuntime::InputScanBook {
    bool all = false;  // a scan of every device, not only the unaddressed ones
    // Keyed by short address; store_input_records moves the entries into the model.
    std::map<uint8_t, nlohmann::json> records;
    std::set<uint8_t> kept;  // devices that kept the address they had
    std::set<uint8_t> held;  // addresses taken during this scan
};

// What the search does after one step.
enum class DaliRuntime::ScanStep : uint8_t { Search, Rerandomise, Finish };

// ---- search ------------------------------------------------------------------

Result<DaliRuntime::CompareResult, DaliError> DaliRuntime::dali_compare(uint8_t ch) {
    // COMPARE is answered by the devices still in the search whose random address is at or below
    // the search address, so that address must have been sent before. A backward byte of whatever
    // value counts as yes.
    auto r = special(deps_.bus, ch, special_compare, 0x00, true);
    if (r && r->response) {
        print(fmt::format("[dali] COMPARE \u2192 YES (0x{})\n", hex_byte(*r->response)));
        return CompareResult{true, false};
    }
    if (r) {
        print("[dali] COMPARE \u2192 no response (Ok)\n");
        return CompareResult{};
    }
    // Silence is the normal "no" and arrives as a timeout. A collision is a "yes" from more than
    // one device at once, so it is passed on as such and not as an error. Only the remaining kinds
    // end the search.
    switch (r.error().kind) {
        case DaliError::Kind::Timeout:
            print("[dali] COMPARE \u2192 no response (Timeout)\n");
            return CompareResult{};
        case DaliError::Kind::Collision:
            print("[dali] COMPARE \u2192 YES (collision)\n");
            return CompareResult{true, true};
        default:
            print(fmt::format("[dali] COMPARE \u2192 error: {}\n", r.error().to_string()));
            return Err{r.error()};
    }
}

// Sets the search address and asks COMPARE in one go, for gear or input devices, so that
// binary_search need not know which kind it is looking for.
Result<DaliRuntime::CompareResult, DaliError> DaliRuntime::search_compare(uint8_t ch, uint32_t search_address,
                                                                          bool input) {
    // The input variant takes the address as three bytes: 0x12AB34 is passed as 0x12, 0xAB and
    // 0x34.
    auto searched = input ? dali_input_search_addr(deps_.bus, ch, static_cast<uint8_t>(search_address >> 16),
                                                   static_cast<uint8_t>(search_address >> 8),
                                                   static_cast<uint8_t>(search_address))
                          : dali_search_addr(deps_.bus, ch, search_address);
    if (!searched) return Err{searched.error()};
    // Tested once per comparison, so a stop request takes effect within a long search and not only
    // between devices. It travels up as an error, and the scan then finishes by its error branch.
    if (deps_.scan_stop_requested && deps_.scan_stop_requested(ch)) return Err{DaliError::ended(scan_stopped_text)};
    if (!input) return dali_compare(ch);
    auto r = dali_input_compare(deps_.bus, ch);
    if (!r) return Err{r.error()};
    return CompareResult{r->yes, r->collision};
}

// Finds the lowest random address from `lo` upwards that still answers, or nothing when no device
// is left. Once the window is 4 to 7 and the device sits at 6, COMPARE at 5 says no and moves `lo`
// to 6, COMPARE at 6 says yes and moves `hi` to 6, and the loop ends there.
Result<std::optional<uint32_t>, DaliError> DaliRuntime::binary_search(uint8_t ch, uint32_t lo, bool input, bool& clash) {
    clash = false;
    // Happens after a device at the very top of the range was taken, since the search goes on from
    // one past it.
    if (lo > random_address_max) return std::optional<uint32_t>{};
    // Asks first whether anyone is left at all. On an empty line the loop below would see only
    // "no", climb to the maximum and return it as if a device were there.
    auto first = search_compare(ch, random_address_max, input);
    if (!first) return Err{first.error()};
    if (!first->yes) {
        print(input ? "[dali-input] No more devices found\n" : "[dali] No more devices found\n");
        return std::optional<uint32_t>{};
    }
    // The comparison just made was at this very address, so its collision flag already answers the
    // clash question.
    if (lo == random_address_max) {
        clash = first->collision;
        return std::optional<uint32_t>{lo};
    }
    uint32_t hi = random_address_max;
    while (lo < hi) {
        // `mid` stays below `hi`, so both branches shrink the window and the loop must end.
        const uint32_t mid = lo + (hi - lo) / 2;
        auto c = search_compare(ch, mid, input);
        if (!c) return Err{c.error()};
        if (c->yes)
            hi = mid;
        else
            lo = mid + 1;
    }
    // A collision higher up only shows that several devices lie at or below that point. At the
    // lowest answering address it means that two share the same random address. The loop may have
    // ended on a "no" one below, so the address has to be set and asked again; this also leaves it
    // selected for the commands that follow.
    auto last = search_compare(ch, lo, input);
    if (!last) return Err{last.error()};
    clash = last->collision;
    return std::optional<uint32_t>{lo};
}

// Bounds the scan on a line where something keeps answering. Devices that fail verification count
// as well, since they too use up a search. With a limit of N, the Nth device still passes and the
// next one ends the scan.
Result<void, DaliError> DaliRuntime::count_met_device(uint32_t& met) {
    if (++met <= max_scan_devices) return {};
    return Err{DaliError::ended(fmt::format("scan ended: more than {} devices answered the search, more than a line "
                                            "holds \u2014 something on the line answers every COMPARE",
                                            max_scan_devices))};
}

// Both variants send RANDOMISE twice, because a device acts on it only when it is repeated.
Result<void, DaliError> DaliRuntime::scan_randomise(const ScanState& s) {
    auto r = s.input ? dali_input_special_twice(deps_.bus, s.ch, input_randomise, 0x00)
                     : special_twice(deps_.bus, s.ch, special_randomise, 0x00);
    if (!r) return r;
    print(fmt::format("{} Waiting 100ms for RANDOMISE...\n", s.tag()));
    // Devices need time to draw their new random address; a COMPARE sent earlier could be answered
    // from the old one or not at all.
    pause(randomise_wait);
    print(fmt::format("{} Starting binary search\n", s.tag()));
    return {};
}

// Devices with the same random address cannot be addressed apart, so the only way on is to let
// them draw again. Running out of tries is a Finish and not an error, so what was found up to then
// is still reported and saved. With a limit of N, the Nth clash stops the scan, after N - 1 new
// rounds.
DaliRuntime::ScanStep DaliRuntime::scan_clash(ScanState& s) {
    if (++s.clashes >= max_clashes) {
        print(fmt::format("{} Too many clashes, stopping\n", s.tag()));
        return ScanStep::Finish;
    }
    if (s.input)
        print(fmt::format("[dali-input] Clash \u2014 re-randomising ({}/{})\n", s.clashes, max_clashes));
    else
        print(fmt::format("[dali] Clash detected \u2014 re-randomising ({}/{})\n", s.clashes, max_clashes));
    return ScanStep::Rerandomise;
}

// One search and, if it singles out a device, one call of `take`. A clash is handled before the
// device is counted or taken, because programming would then give two devices the same short
// address.
Result<DaliRuntime::ScanStep, DaliError> DaliRuntime::scan_step(ScanState& s, const TakeDevice& take) {
    if (s.next_address > max_short_address) {
        print(fmt::format("{} All 64 addresses assigned\n", s.tag()));
        return ScanStep::Finish;
    }
    bool clash = false;
    auto searched = binary_search(s.ch, s.lo, s.input, clash);
    if (!searched) return Err{searched.error()};
    if (!*searched) return ScanStep::Finish;
    if (clash) return scan_clash(s);
    if (auto m = count_met_device(s.met); !m) return Err{m.error()};
    return take(s, **searched);
}

// The inner loop takes devices one after another until the search comes up empty, the addresses
// run out or a clash calls for new random addresses. An error from any step leaves both loops at
// once.
Result<void, DaliError> DaliRuntime::scan_rounds(ScanState& s, const TakeDevice& take) {
    for (;;) {  // one round per RANDOMISE
        if (auto r = scan_randomise(s); !r) return r;
        // New random addresses may lie below the point reached in the last round.
        s.lo = 0;
        for (;;) {
            auto step = scan_step(s, take);
            if (!step) return Err{step.error()};
            if (*step == ScanStep::Finish) return {};
            if (*step == ScanStep::Rerandomise) break;
        }
    }
}

void DaliRuntime::scan_begin(const ScanState& s, uint8_t mode) {
    // A stop request left from before would otherwise end the new scan at its first comparison.
    if (deps_.forget_scan_stop) deps_.forget_scan_stop(s.ch);
    if (s.input) {
        print(fmt::format("[dali-input] Starting input device scan ch{}, mode=0x{}\n", s.ch, hex_byte(mode)));
        dali_input_commissioning_status(deps_.env, s.ch, "running");
    } else {
        print(fmt::format("[dali] Starting commissioning scan ch{}, mode=0x{}\n", s.ch, hex_byte(mode)));
        dali_commissioning_status(s.ch, "running");
    }
    dali_devices_found(s.ch, 0);
    // Takes devices out of a search state that an earlier scan may have left them in, so that the
    // INITIALISE to come decides alone who takes part.
    scan_terminate(s);
}

// Sent before and after the scan, also when it failed. The result is dropped: at the start the
// next frame will show a dead line, and at the end the outcome is already settled.
void DaliRuntime::scan_terminate(const ScanState& s) {
    if (s.input)
        (void)dali_input_special(deps_.bus, s.ch, input_terminate, 0x00, false);
    else
        (void)special(deps_.bus, s.ch, special_terminate, 0x00, false);
}

// Publishes the count with each device, so progress can be followed while the scan is running.
void DaliRuntime::scan_count_found(ScanState& s) {
    ++s.found;
    dali_devices_found(s.ch, s.found);
}

// ---- gear --------------------------------------------------------------------

uint8_t DaliRuntime::dali_next_free_gear_address(uint8_t ch, uint8_t start) {
    // Any entry holds its address, also one recorded without a type (the model
    // drops a null `type`, so the entry itself is the mark).
    for (unsigned a = start; a <= max_short_address; ++a)
        if (!get(dali_conf_gear_path(ch, static_cast<uint8_t>(a)))) return static_cast<uint8_t>(a);
    // One past the last address. Reached when each address from `start` on has an entry, or when
    // `start` is already 64, as after address 63 was handed out.
    return 64;
}

void DaliRuntime::dali_commissioning_status(uint8_t ch, std::string_view state, std::optional<std::string> error) {
    nlohmann::json status = {{"state", std::string(state)}, {"target", "gear"}};
    if (error) status["error"] = *error;
    set(dali_commissioning_path(ch), std::move(status));
}

// Shared by the gear scan, the input scan and gear discovery, which each set it to 0 at their
// start.
void DaliRuntime::dali_devices_found(uint8_t ch, uint32_t count) {
    set(dali_commissioning_path(ch, "devicesFound"), count);
}

// Type 6 at address 5 is recorded as "LED 5". Without a known type the name is "Unknown 5" and the
// type null, but the entry still marks the address as taken.
void DaliRuntime::dali_record_gear(uint8_t ch, uint8_t address, bool type_known, uint8_t type) {
    const std::string name(type_known ? dali_device_type_name(type) : "Unknown");
    set(dali_conf_gear_path(ch, address), {{"name", fmt::format("{} {}", name, address)},
                                           {"type", type_known ? nlohmann::json(type) : nlohmann::json(nullptr)},
                                           {"typeName", name}});
}

Result<void, DaliError> DaliRuntime::clear_gear_addresses(uint8_t ch) {
    print("[dali] Clearing all device addresses on bus\n");
    // The value has to be in DTR0 before the next frame, which makes each device copy it as its
    // short address; 0xFF there means "no address".
    if (auto r = special(deps_.bus, ch, special_dtr0, 0xFF, false); !r) return Err{r.error()};
    if (auto r = dali_frame_twice(deps_.bus, ch, broadcast_byte, set_short_address); !r) return Err{r.error()};
    print(fmt::format("[dali] Clearing device config for ch{}\n", ch));
    auto conf = get(dali_conf_gear_path(ch));
    if (!conf || !conf->is_object()) return {};
    nlohmann::json cleared = nlohmann::json::object();
    // Only members named by an address are cleared, by setting them to null; other settings kept
    // beside them stay. They are gathered first and written in a single update.
    for (const auto& [name, member] : conf->items())
        if (is_decimal_name(name) && std::stoul(name) <= 255) cleared[name] = nullptr;
    if (!cleared.empty()) set(dali_conf_gear_path(ch), std::move(cleared));
    return {};
}

// True when the device confirms the address, false after verify_attempts without an answer.
// Silence is retried; other errors, a collision included, end the scan.
Result<bool, DaliError> DaliRuntime::verify_gear_address(uint8_t ch, uint8_t a) {
    // The address as it travels in the frame: 5 becomes 11.
    const auto param = static_cast<uint8_t>(a * 2 + 1);
    for (int k = 1; k <= verify_attempts; ++k) {
        // Also before the first attempt, to give the device time to store the address just
        // programmed.
        pause(gear_verify_wait);
        auto v = special(deps_.bus, ch, special_verify_short_address, param, true);
        if (v && v->response) {
            if (*v->response == 0xFF)
                print(fmt::format("[dali] VERIFY addr={} \u2192 YES\n", a));
            else
                print(fmt::format("[dali] VERIFY addr={} \u2192 response 0x{}\n", a, hex_byte(*v->response)));
            // Any backward byte is taken as confirmation; a value other than 0xFF only changes the
            // line printed.
            return true;
        }
        if (!v && v.error().kind != DaliError::Kind::Timeout) return Err{v.error()};
        print(fmt::format("[dali] VERIFY addr={} \u2192 FAILED\n", a));
        if (k < verify_attempts) print(fmt::format("[dali] Verify retry {}/5\n", k));
    }
    return false;
}

// Second chance for a device that stays silent to VERIFY: it is asked at its new short address
// instead. An error counts as no answer here, so one odd device does not end the scan.
bool DaliRuntime::gear_answers_presence(uint8_t ch, uint8_t a) {
    print("[dali] Verify failed \u2014 checking with QueryGearPresent\n");
    auto q = dali_query(deps_.bus, ch, a, query_control_gear_present);
    if (q && q->response) {
        print("[dali] Device responded \u2014 address accepted\n");
        return true;
    }
    print("[dali] Device not responding \u2014 skipping\n");
    return false;
}

void DaliRuntime::record_found_gear(ScanState& s) {
    const uint8_t a = s.next_address;
    // A failed type query does not undo the find: the device has its address by now, so it is
    // recorded with an unknown type and counted.
    auto t = dali_query(deps_.bus, s.ch, a, query_device_type);
    const bool known = t && t->response;
    const uint8_t type = known ? *t->response : 0;
    dali_record_gear(s.ch, a, known, type);
    scan_count_found(s);
    print(fmt::format("[dali] Assigned addr={} type={}\n", a,
                      known ? dali_device_type_name(type) : std::string_view("Unknown")));
    // Skips addresses that already have an entry. After 63 it yields 64, on which the next
    // scan_step ends the scan.
    s.next_address = dali_next_free_gear_address(s.ch, static_cast<uint8_t>(a + 1));
}

// Gives the singled-out device the next free short address. Relies on binary_search having left
// the search address on that device, since PROGRAM SHORT ADDRESS carries no random address of its
// own and acts on the selected device.
Result<DaliRuntime::ScanStep, DaliError> DaliRuntime::take_gear(ScanState& s, uint32_t random_address) {
    const uint8_t a = s.next_address;
    print(fmt::format("[dali] Device found at random addr 0x{}\n", hex6(random_address)));
    const auto param = static_cast<uint8_t>(a * 2 + 1);
    if (auto p = special(deps_.bus, s.ch, special_program_short_address, param, false); !p) return Err{p.error()};
    // Moves on whether or not the address is accepted later, so the next search starts above this
    // device.
    s.lo = random_address + 1;
    auto verified = verify_gear_address(s.ch, a);
    if (!verified) return Err{verified.error()};
    // Both checks come before the WITHDRAW below, since VERIFY is a question to devices still
    // taking part in the search.
    const bool accepted = *verified || gear_answers_presence(s.ch, a);
    (void)special(deps_.bus, s.ch, special_withdraw, 0x00, false);
    // If the device was not accepted, `next_address` is unchanged and the same address is offered
    // to the next one.
    if (accepted) record_found_gear(s);
    return ScanStep::Search;
}

Result<void, DaliError> DaliRuntime::run_gear_scan(ScanState& s, uint8_t mode) {
    // Mode 0x00 addresses the whole line afresh. The clearing must come before the free address is
    // looked up: with the entries gone the count starts at 0, while in other modes the recorded
    // addresses are skipped.
    if (mode == 0x00)
        if (auto r = clear_gear_addresses(s.ch); !r) return r;
    if (auto r = special_twice(deps_.bus, s.ch, special_initialise, mode); !r) return r;
    s.next_address = dali_next_free_gear_address(s.ch, 0);
    return scan_rounds(s, [this](ScanState& st, uint32_t r) { return take_gear(st, r); });
}

// Turns the outcome into status, log line and saved model. The list of gear is rebuilt only after
// a good scan that found something, with the initial state written for all entries, because a
// device may now sit at an address another one had.
void DaliRuntime::finish_gear_scan(const ScanState& s, const Result<void, DaliError>& outcome) {
    if (outcome) {
        print(fmt::format("[dali] Commissioning complete: {} devices found\n", s.found));
        dali_commissioning_status(s.ch, "done");
        if (s.found > 0)
            if (auto saved = deps_.save(); !saved)
                print(fmt::format("[dali] Warning: failed to save model: {}\n", saved.error()));
    } else {
        const std::string text = outcome.error().to_string();
        print(fmt::format("[dali] Commissioning error: {}\n", text));
        dali_commissioning_status(s.ch, "error", text);
    }
    set(dali_commissioning_path(s.ch, "command"), nullptr);
    if (outcome && s.found > 0) rebuild_gear_list(s.ch, true, false);
}

void DaliRuntime::gear_scan(uint8_t ch, uint8_t mode) {
    ScanState s;
    s.ch = ch;
    scan_begin(s, mode);
    const auto outcome = run_gear_scan(s, mode);
    // Sent on either outcome and before the finish, so the line is out of the search state when
    // the result is published.
    scan_terminate(s);
    finish_gear_scan(s, outcome);
}

// ---- input devices -----------------------------------------------------------

Result<uint8_t, DaliError> DaliRuntime::next_unheld_input_address(uint8_t ch, unsigned from, const std::set<uint8_t>& held,
                                                                  bool consult_records) {
    // Goes upwards from `from` and returns the first address that passes three tests: not taken in
    // this scan, not in the records if these are consulted, and not answered on the line.
    for (unsigned a = from; a <= max_short_address; ++a) {
        const auto address = static_cast<uint8_t>(a);
        if (held.count(address)) continue;
        // The lookup returns its start value when that one is free, so a different result means
        // that `address` has a record.
        if (consult_records && dali_next_free_input_address(deps_.env, ch, address) != address) continue;
        // A device the search has not reached yet may hold it: ask the line.
        auto q = dali_input_query(deps_.bus, ch, address, input_query_device_status);
        // Several devices answering together collide, which shows the address in use just as well
        // as a clean answer does.
        if ((q && q->response) || (!q && q.error().kind == DaliError::Kind::Collision)) {
            print(fmt::format("[dali-input] Address {} is held by a device on the line \u2014 skipping\n", a));
            continue;
        }
        // Only silence means that the address is free. With another error nothing is known about
        // it, and handing it out could double an address.
        if (!q && q.error().kind != DaliError::Kind::Timeout) return Err{q.error()};
        return address;
    }
    // Lies above max_short_address for the caller, which takes it as "none left" and finishes the
    // scan.
    return input_no_free_address;
}

std::pair<uint8_t, nlohmann::json> DaliRuntime::describe_input(uint8_t ch, uint8_t a) {
    auto n = dali_input_query(deps_.bus, ch, a, input_query_number_of_instances);
    // A device that does not answer is recorded with 0 instances; it keeps its address and the
    // loop below is skipped.
    const uint8_t instances = n && n->response ? *n->response : 0;
    nlohmann::json record = {{"name", fmt::format("Input {}", a)}, {"instances", instances}};
    for (unsigned i = 0; i < instances; ++i) {
        const auto first = static_cast<uint8_t>(a * 2 + 1);
        print(fmt::format("[dali-input] TX query: {} {} 80 (addr={} inst={})\n", hex_byte(first), hex_byte(static_cast<uint8_t>(i)), a, i));
        auto t = dali_send24(deps_.bus, ch, first, static_cast<uint8_t>(i), input_query_instance_type, true);
        // An instance that does not answer is recorded as type 0, so the record has a type and a
        // type name for each instance.
        const uint8_t type = t && t->response ? *t->response : 0;
        record[fmt::format("instance{}Type", i)] = type;
        record[fmt::format("instance{}TypeName", i)] = std::string(instance_type_name(type));
    }
    return {instances, std::move(record)};
}

// Puts the record in the book and not yet in the model, while the count of found devices is
// published at once. `verb` serves only the log line.
void DaliRuntime::adopt_input(ScanState& s, InputScanBook& book, uint8_t a, std::string_view verb) {
    auto [instances, record] = describe_input(s.ch, a);
    book.records[a] = std::move(record);
    scan_count_found(s);
    print(fmt::format("[dali-input] {} addr={} instances={}\n", verb, a, instances));
}

// Asks the device the search has selected for its short address. True means that it was kept,
// withdrawn and recorded, so the caller has nothing more to do with it; false means that it needs
// a new one.
Result<bool, DaliError> DaliRuntime::keep_own_input_address(ScanState& s, InputScanBook& book) {
    auto own = dali_input_special(deps_.bus, s.ch, input_query_short_address, 0x00, true);
    if (!own && own.error().kind != DaliError::Kind::Timeout && own.error().kind != DaliError::Kind::Collision)
        return Err{own.error()};
    // An answer above max_short_address means that it has no address. If two devices both hold 5,
    // the first one found keeps it and the second gets false here and is given another.
    if (!own || !own->response || *own->response > max_short_address || book.held.count(*own->response)) return false;
    const uint8_t a = *own->response;
    // Marked as held so that neither a later device with the same address nor the search for a
    // free one can use it again.
    book.held.insert(a);
    book.kept.insert(a);
    (void)dali_input_special(deps_.bus, s.ch, input_withdraw, 0x00, false);
    adopt_input(s, book, a, "Kept");
    return true;
}

Result<bool, DaliError> DaliRuntime::verify_input_address(uint8_t ch, uint8_t a) {
    for (int k = 1; k <= verify_attempts; ++k) {
        pause(input_verify_wait);
        print(fmt::format("[dali-input] VERIFY attempt {}/5\n", k));
        // The address goes out as it is, 5 as 5, unlike the gear variant, which sends 11.
        auto v = dali_input_special(deps_.bus, ch, input_verify_short_address, a, true);
        if (v && v->response) {
            print(fmt::format("[dali-input] VERIFY addr={} \u2192 YES\n", a));
            return true;
        }
        // No answer is worth another try; a collision or a transport error is not, and ends the
        // scan.
        if (!v && v.error().kind != DaliError::Kind::Timeout) return Err{v.error()};
        print(fmt::format("[dali-input] VERIFY addr={} \u2192 FAILED\n", a));
    }
    return false;
}

// Last resort after VERIFY, asked at the new short address. As with gear, an error counts as
// silence and only this device is passed over.
bool DaliRuntime::input_answers_status(uint8_t ch, uint8_t a) {
    print("[dali-input] All VERIFY attempts failed \u2014 trying QueryDeviceStatus\n");
    auto q = dali_input_query(deps_.bus, ch, a, input_query_device_status);
    print(fmt::format("[dali-input] QueryDeviceStatus at addr={} \u2192 {}\n", a, outcome_log_form(q)));
    if (q && q->response) {
        print("[dali-input] Device responded \u2014 address accepted\n");
        return true;
    }
    print("[dali-input] Device not responding \u2014 skipping\n");
    return false;
}

Result<DaliRuntime::ScanStep, DaliError> DaliRuntime::program_input(ScanState& s, InputScanBook& book) {
    const uint8_t a = s.next_address;
    print(fmt::format("[dali-input] PROGRAM SHORT ADDRESS addr={} param=0x{}\n", a, hex_byte(a)));
    if (auto p = dali_input_special(deps_.bus, s.ch, input_program_short_address, a, false); !p) return Err{p.error()};
    auto verified = verify_input_address(s.ch, a);
    if (!verified) return Err{verified.error()};
    const bool accepted = *verified || input_answers_status(s.ch, a);
    (void)dali_input_special(deps_.bus, s.ch, input_withdraw, 0x00, false);
    // The address is neither marked as held nor stepped past, so it is tried again with the next
    // device.
    if (!accepted) return ScanStep::Search;
    book.held.insert(a);
    adopt_input(s, book, a, "Assigned");
    // May reach one past the last address, on which the next scan_step finishes.
    ++s.next_address;
    return ScanStep::Search;
}

// Decides between keeping the device's own address and giving it a new one. The own address is
// tried first, so that existing installations are not renumbered by a scan of all devices.
Result<DaliRuntime::ScanStep, DaliError> DaliRuntime::take_input(ScanState& s, InputScanBook& book,
                                                                uint32_t random_address) {
    print(fmt::format("[dali-input] Device found at 0x{}\n", hex6(random_address)));
    s.lo = random_address + 1;
    // A device that holds an address no other found device holds keeps it.
    auto kept = keep_own_input_address(s, book);
    if (!kept) return Err{kept.error()};
    if (*kept) return ScanStep::Search;
    // A scan of all devices goes by the line alone and ignores the records; a scan of the
    // unaddressed ones also leaves recorded addresses free, since their devices may be switched
    // off.
    auto next = next_unheld_input_address(s.ch, s.next_address, book.held, !book.all);
    if (!next) return Err{next.error()};
    s.next_address = *next;
    if (s.next_address > max_short_address) {
        print("[dali-input] All 64 addresses assigned\n");
        return ScanStep::Finish;
    }
    return program_input(s, book);
}

Result<void, DaliError> DaliRuntime::run_input_scan(ScanState& s, InputScanBook& book, uint8_t mode) {
    if (auto r = dali_input_special_twice(deps_.bus, s.ch, input_initialise, mode); !r) return r;
    s.next_address = book.all ? 0 : dali_next_free_input_address(deps_.env, s.ch, 0);
    // `book` is captured by reference, which holds because scan_rounds is finished with the lambda
    // before this method returns.
    return scan_rounds(s, [this, &book](ScanState& st, uint32_t r) { return take_input(st, book, r); });
}

void DaliRuntime::store_input_records(uint8_t ch, InputScanBook& book) {
    // Each found device's record is merged into what is there; a record of a
    // device the scan did not meet stays (it may be switched off, or its line
    // down), so the model never loses what the data file holds. A device that
    // kept its address keeps the name it was given.
    for (auto& [addr, record] : book.records) {
        // The generated name, such as "Input 5", is dropped only if the model has a name to keep;
        // a kept device without one still gets it.
        if (book.kept.count(addr))
            if (auto name = get(dali_conf_input_path(ch, addr) + "/name"); name && name->is_string())
                record.erase("name");
        set(dali_conf_input_path(ch, addr), std::move(record));
    }
}

void DaliRuntime::finish_input_scan(const ScanState& s, InputScanBook& book, const Result<void, DaliError>& outcome) {
    if (outcome) {
        // Must come before the save, which would otherwise write the model without the new
        // records. On the error branch the book is simply dropped.
        store_input_records(s.ch, book);
        print(fmt::format("[dali-input] Scan complete: {} input devices found\n", s.found));
        dali_input_commissioning_status(deps_.env, s.ch, "done");
        if (s.found > 0)
            if (auto saved = deps_.save(); !saved)
                print(fmt::format("[dali-input] Warning: failed to save model: {}\n", saved.error()));
    } else {
        const std::string text = outcome.error().to_string();
        print(fmt::format("[dali-input] Scan error: {}\n", text));
        dali_input_commissioning_status(deps_.env, s.ch, "error", text);
    }
    set(dali_commissioning_path(s.ch, "command"), nullptr);
}

void DaliRuntime::input_scan(uint8_t ch, uint8_t mode) {
    ScanState s;
    s.ch = ch;
    s.input = true;
    // Every device takes part in a scan of all; a device that already holds a
    // short address keeps it.
    InputScanBook book;
    book.all = mode == input_initialise_all;
    scan_begin(s, mode);
    const auto outcome = run_input_scan(s, book, mode);
    // Comes before the records are stored, and on failure too, so devices do not stay in the
    // search state.
    scan_terminate(s);
    finish_input_scan(s, book, outcome);
}

// ---- discovery ---------------------------------------------------------------

std::vector<DaliGear> DaliRuntime::rebuild_gear_list(uint8_t ch, bool initial_for_all, bool read_new) {
    auto& c = channel_slot(ch);
    // The former list is needed below to tell new gear from known gear, which is judged by address
    // alone.
    std::vector<DaliGear> old = std::move(c.gear);
    c.gear = dali_read_gear_list(deps_.env, ch, now());
    for (const DaliGear& g : c.gear) {
        const bool known = std::any_of(old.begin(), old.end(), [&](const DaliGear& o) { return o.address == g.address; });
        // After a scan the initial state is written for each entry; on a reload or discovery only
        // for new ones, so the state of known gear is left as it is.
        if (initial_for_all || !known) write_initial_gear_state(ch, g.address);
        // Groups and scenes are published only for gear that was not in the former list.
        if (read_new && !known) {
            dali_publish_groups(ch, g.address);
            dali_publish_scenes(ch, g.address);
        }
    }
    return c.gear;
}

// Asks each short address for its device type, without INITIALISE or RANDOMISE, so no device
// changes its address.
void DaliRuntime::gear_discover(uint8_t ch) {
    print(fmt::format("[dali] Discover existing ch{}\n", ch));
    dali_commissioning_status(ch, "running");
    dali_devices_found(ch, 0);
    uint32_t count = 0;
    for (uint8_t a = 0; a <= max_short_address; ++a) {
        auto entry = get(dali_conf_gear_path(ch, a));
        // An address whose type is already recorded is not asked again. An entry without a usable
        // type is, so that it can be completed.
        if (entry && entry->is_object())
            if (auto t = entry->find("type"); t != entry->end() && dali_non_negative(*t)) continue;
        auto r = dali_query(deps_.bus, ch, a, query_device_type);
        // Silence and errors are treated alike: the address is passed over and the discovery goes
        // on.
        if (!r || !r->response) continue;
        const uint8_t t = *r->response;
        // A new device gets a full record with a generated name. An existing entry is given only
        // the type fields, so its name stays.
        if (!entry)
            dali_record_gear(ch, a, true, t);
        else
            set(dali_conf_gear_path(ch, a), {{"type", t}, {"typeName", std::string(dali_device_type_name(t))}});
        ++count;
        dali_devices_found(ch, count);
        print(fmt::format("[dali] Found existing ch{} addr={}: {}\n", ch, a, dali_device_type_name(t)));
    }
    dali_commissioning_status(ch, "done");
    if (count > 0)
        if (auto s = deps_.save(); !s) print(fmt::format("[dali] Warning: failed to save after discovery: {}\n", s.error()));
    set(dali_commissioning_path(ch, "command"), nullptr);
    // Comes after the records are written, so gear just found is in the list and has its groups
    // and scenes read.
    rebuild_gear_list(ch, false, true);
}

// Rebuilds the list from the records, then asks the line only for the types still unknown in it.
void DaliRuntime::gear_reload(uint8_t ch) {
    auto list = rebuild_gear_list(ch, false, true);
    dali_type_discovery(ch, list);
}

// Fills in types for gear recorded without one. A device that does not answer is skipped and keeps
// its unknown type, so a later call asks it again.
void DaliRuntime::dali_type_discovery(uint8_t ch, const std::vector<DaliGear>& gear) {
    uint32_t found = 0;
    for (const DaliGear& g : gear) {
        if (g.type_known) continue;
        auto r = dali_query(deps_.bus, ch, g.address, query_device_type);
        if (!r || !r->response) {
            print(fmt::format("[dali] Type query failed ch{} addr={}\n", ch, g.address));
            continue;
        }
        const uint8_t t = *r->response;
        set(dali_conf_gear_path(ch, g.address), {{"type", t}, {"typeName", std::string(dali_device_type_name(t))}});
        print(fmt::format("[dali] Discovered type ch{} addr={}: {} ({})\n", ch, g.address, t, dali_device_type_name(t)));
        ++found;
    }
    // Saved once after the loop and only if something was learned, not once per device.
    if (found > 0)
        if (auto s = deps_.save(); !s)
            print(fmt::format("[dali] Warning: failed to save after type discovery: {}\n", s.error()));
}

}  // namespace tavik::dali

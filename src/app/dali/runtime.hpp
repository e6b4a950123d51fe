#pragma once
// The runtime of the DALI part: brings the lines up, carries out queued
// commands one at a time and, between them, polls the MCU, the gear and the
// input devices and keeps identification and blinking going.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <foundation/channel.hpp>
#include <foundation/device_worker.hpp>

#include "common/device_env.hpp"
#include "common/result.hpp"
#include "dali/cmd.hpp"
#include "dali/model_binding.hpp"

namespace tavik::dali {

// The runtime's timings; production uses these, tests may shorten none of them
// and move the clock instead.
inline constexpr std::chrono::milliseconds runtime_idle_sleep{5};
inline constexpr std::chrono::seconds mcu_status_period{15};
inline constexpr std::chrono::seconds counters_period{60};
inline constexpr std::chrono::seconds ping_period{600};
inline constexpr std::chrono::seconds identify_refresh_period{11};
inline constexpr std::chrono::seconds blink_toggle_period{2};
inline constexpr std::chrono::seconds identify_lifetime{300};
inline constexpr std::chrono::seconds input_poll_period{60};
inline constexpr uint8_t offline_after_misses = 3;
inline constexpr std::chrono::milliseconds randomise_wait{100};
inline constexpr std::chrono::milliseconds gear_verify_wait{50};
inline constexpr std::chrono::milliseconds input_verify_wait{100};
inline constexpr int max_clashes = 5;
inline constexpr int verify_attempts = 5;
inline constexpr uint32_t random_address_max = 0xFFFFFF;
// Devices one scan may find, verified or not, before it gives up. A line holds
// at most 64 devices of a kind and each one found stays withdrawn until the
// next INITIALISE, so a real line never shows more; a line that answers every
// COMPARE while no device verifies would otherwise keep a scan going for
// months (one device per random address).
inline constexpr uint32_t max_scan_devices = 64;
inline constexpr const char* scan_stopped_text = "scan stopped";

// Commands waiting for the runtime thread. Callbacks never wait for room: a
// command that finds the queue full is dropped and reported (log record
// "Command dropped", detail "ch{n} {kind}: command queue full", once per
// overflow, and counted). A scan keeps the thread busy for minutes while
// writers go on; 256 holds a write to every gear, group and scene leaf of both
// lines several times over, at a few kilobytes. A level write to a gear, a
// group or a whole line replaces the queued one to the same target and goes to
// the back, so a burst costs one entry and ends at its latest value.
inline constexpr std::size_t dali_command_queue_depth = 256;
using DaliCommandPoster = DevicePoster<DaliCommand>;

// Queues a command for the runtime thread, reporting a full queue as above.
PushResult dali_queue_command(const DaliCommandPoster& poster, DaliCommand command);
// Commands dropped so far because the queue was full.
uint64_t dali_commands_dropped();
// The kind's name ("GearScan", ... "GearDiscover").
std::string_view dali_command_kind(const DaliCommand& command);

struct DaliInputDevice {
    uint8_t address = 0;
    SteadyTime mark{};
    bool online = false;
    uint8_t missed = 0;
};

struct BlinkEntry {
    bool level_known = false;
    uint8_t level = 0;
    uint8_t address = 0;
};

struct DaliChannelState {
    SteadyTime next_refresh{};
    SteadyTime next_toggle{};
    SteadyTime deadline{};
    std::vector<uint8_t> identify;
    std::vector<uint8_t> identify_input;
    std::vector<BlinkEntry> blink;
    std::vector<uint8_t> busy;
    bool phase = false;
};

// The runtime's surroundings: its device environment (the model, the clocks,
// the scans' waits, the console and the log) and what is the DALI part's own.
struct RuntimeDeps {
    DaliBus bus;
    DeviceEnv env;
    std::function<Status()> save;                        // the data file
    // Whether a stop of the line's running scan was asked for (empty: never);
    // read before each COMPARE.
    std::function<bool(uint8_t ch)> scan_stop_requested;
    // Called as a scan of the line begins: a stop asked for before then was
    // meant for a scan that has ended (empty: nothing to forget).
    std::function<void(uint8_t ch)> forget_scan_stop;
};

class DaliRuntime {
public:
    DaliRuntime(std::vector<DaliChannel> channels, RuntimeDeps deps);

    // The thread's start steps: MCU status, bus power, gear state, groups,
    // scenes, type discovery, input devices, counters, periodic marks.
    void start();
    void execute(const DaliCommand& command);
    // Steps 3 to 8 of one idle pass.
    void periodic_pass();
    // The earliest time at which a pass has something to do: a status, counters
    // or ping period, an identification or blink step, a poll of gear or an
    // input device that is not being identified. At or before now() while
    // something is due (a line's gear are taken one a pass).
    SteadyTime next_due() const;
    // The runtime's clock.
    SteadyTime now() const { return deps_.env.now(); }

    // Read by tests.
    const DaliChannel& channel(uint8_t ch) const { return channels_[slot_of(ch)]; }
    const DaliChannelState& state(uint8_t ch) const { return states_[slot_of(ch)]; }
    const std::vector<DaliInputDevice>& inputs(uint8_t ch) const { return inputs_[slot_of(ch)]; }

    // Commissioning pieces, public for their tests.
    struct CompareResult {
        bool yes = false;
        bool collision = false;
    };
    Result<CompareResult, DaliError> dali_compare(uint8_t ch);
    uint8_t dali_next_free_gear_address(uint8_t ch, uint8_t start);
    void dali_type_discovery(uint8_t ch, const std::vector<DaliGear>& gear);

private:
    // The bus interface has two lines: channel 2 keeps the second slot, and
    // every other number (1, or a number the settings never give) the first.
    static std::size_t slot_of(uint8_t ch) { return ch == 2 ? 1 : 0; }
    // The writable channel and state behind channel() and state().
    DaliChannel& channel_slot(uint8_t ch) { return channels_[slot_of(ch)]; }
    DaliChannelState& state_slot(uint8_t ch) { return states_[slot_of(ch)]; }
    void set(const std::string& path, nlohmann::json value, bool force = false) {
        deps_.env.set(path, std::move(value), force);
    }
    std::optional<nlohmann::json> get(const std::string& path) const { return deps_.env.get(path); }
    void print(std::string_view line) const { deps_.env.print(line); }
    void log(std::string message, std::string detail) const { deps_.env.log(std::move(message), std::move(detail)); }
    // The scans' waits on the line.
    void pause(std::chrono::milliseconds d) const { deps_.env.sleep_until(now() + d, {}); }

    void query_mcu_status();
    void publish_counters();
    void write_initial_gear_state(uint8_t ch, uint8_t address);
    // The input devices recorded under /dali/conf/ch{n}/input, with their initial state.
    void load_input_devices(uint8_t ch, SteadyTime t);
    void poll_gear(uint8_t ch);
    void poll_input(uint8_t ch);
    std::chrono::milliseconds jitter(std::chrono::seconds period);
    template <class Device>
    void record_answer(Device& device, const std::string& online_path);
    template <class Device>
    void record_miss(Device& device, const std::string& online_path, std::string_view message, uint8_t ch);

    // Identification and blinking.
    void identify(const queued::Identify& c);
    void identify_input(const queued::IdentifyInput& c);
    void blink(const queued::Blink& c);
    void restore(uint8_t ch, const BlinkEntry& entry);
    // The level to restore comes from the gear, else from the model.
    BlinkEntry new_blink_entry(uint8_t ch, uint8_t address);
    void rebuild_busy(uint8_t ch);
    void identify_tick(uint8_t ch);
    const DaliGear* find_gear(uint8_t ch, uint8_t address) const;

    // Direct commands.
    void gear_level(const queued::GearLevel& c);
    void gear_command(const queued::GearCommand& c);
    void group_level(const queued::GroupLevel& c);
    void group_command(const queued::GroupCommand& c);
    void broadcast_level(const queued::BroadcastLevel& c);
    void scene(const queued::Scene& c);
    void bus_power(const queued::BusPower& c);
    void raw_frames(uint8_t ch, const nlohmann::json& frames, int bits);

    // Commissioning: the steps a scan of gear and one of input devices share.
    struct ScanState;
    struct InputScanBook;
    enum class ScanStep : uint8_t;
    // What a scan does with the device the search singled out at a random address.
    using TakeDevice = std::function<Result<ScanStep, DaliError>(ScanState&, uint32_t random_address)>;
    // SEARCHADDR then COMPARE (after a look at the stop request).
    Result<CompareResult, DaliError> search_compare(uint8_t ch, uint32_t search_address, bool input);
    Result<std::optional<uint32_t>, DaliError> binary_search(uint8_t ch, uint32_t lo, bool input, bool& clash);
    // Counts a device the search found; an error past max_scan_devices.
    Result<void, DaliError> count_met_device(uint32_t& met);
    void scan_begin(const ScanState& s, uint8_t mode);
    void scan_terminate(const ScanState& s);
    Result<void, DaliError> scan_randomise(const ScanState& s);
    ScanStep scan_clash(ScanState& s);
    Result<ScanStep, DaliError> scan_step(ScanState& s, const TakeDevice& take);
    // Rounds of RANDOMISE and search until the search ends or a bound is met.
    Result<void, DaliError> scan_rounds(ScanState& s, const TakeDevice& take);
    void scan_count_found(ScanState& s);

    // Commissioning of gear.
    void gear_scan(uint8_t ch, uint8_t mode);
    Result<void, DaliError> run_gear_scan(ScanState& s, uint8_t mode);
    Result<void, DaliError> clear_gear_addresses(uint8_t ch);
    Result<ScanStep, DaliError> take_gear(ScanState& s, uint32_t random_address);
    // True when VERIFY SHORT ADDRESS was answered within its attempts.
    Result<bool, DaliError> verify_gear_address(uint8_t ch, uint8_t a);
    bool gear_answers_presence(uint8_t ch, uint8_t a);
    void record_found_gear(ScanState& s);
    void finish_gear_scan(const ScanState& s, const Result<void, DaliError>& outcome);

    // Commissioning of input devices.
    void input_scan(uint8_t ch, uint8_t mode);
    Result<void, DaliError> run_input_scan(ScanState& s, InputScanBook& book, uint8_t mode);
    Result<ScanStep, DaliError> take_input(ScanState& s, InputScanBook& book, uint32_t random_address);
    // True when the device holds an address no other found device holds, and keeps it.
    Result<bool, DaliError> keep_own_input_address(ScanState& s, InputScanBook& book);
    // The first address from `from` that no device holds (for an input scan
    // of new devices also none recorded), asked on the line; 64 when none.
    Result<uint8_t, DaliError> next_unheld_input_address(uint8_t ch, unsigned from, const std::set<uint8_t>& held,
                                                         bool consult_records);
    Result<ScanStep, DaliError> program_input(ScanState& s, InputScanBook& book);
    Result<bool, DaliError> verify_input_address(uint8_t ch, uint8_t a);
    bool input_answers_status(uint8_t ch, uint8_t a);
    // The instance count and the settings record of a device that got or kept `a`.
    std::pair<uint8_t, nlohmann::json> describe_input(uint8_t ch, uint8_t a);
    void adopt_input(ScanState& s, InputScanBook& book, uint8_t a, std::string_view verb);
    void store_input_records(uint8_t ch, InputScanBook& book);
    void finish_input_scan(const ScanState& s, InputScanBook& book, const Result<void, DaliError>& outcome);

    // Discovery.
    void gear_discover(uint8_t ch);
    void gear_reload(uint8_t ch);
    void dali_commissioning_status(uint8_t ch, std::string_view state, std::optional<std::string> error = std::nullopt);
    void dali_devices_found(uint8_t ch, uint32_t count);
    void dali_record_gear(uint8_t ch, uint8_t address, bool type_known, uint8_t type);
    // The gear list rebuilt from the settings; new addresses get their initial
    // state (and, with `read_new`, their groups and scenes).
    std::vector<DaliGear> rebuild_gear_list(uint8_t ch, bool initial_for_all, bool read_new);

    // Maintenance.
    void dali_publish_groups(uint8_t ch, uint8_t address);
    void dali_publish_scenes(uint8_t ch, uint8_t address);
    void read_device_info(uint8_t ch, uint8_t address, bool input);
    void write_groups(uint8_t ch, uint8_t address);
    void write_scenes(uint8_t ch, uint8_t address);
    void read_gear_config(uint8_t ch, uint8_t address);
    void write_gear_config(uint8_t ch, uint8_t address);
    void read_dt_status(uint8_t ch, uint8_t address);
    void dt_command(const queued::DtCommand& c);
    void set_gear_address(uint8_t ch, uint8_t address, uint8_t new_address);
    void set_input_address(uint8_t ch, uint8_t address, uint8_t new_address);
    // Moves a device's settings record in the model to its new address.
    void move_record(const std::string& from, const std::string& to);
    void read_instance_config(uint8_t ch, uint8_t address, uint8_t instance);
    void write_instance_config(uint8_t ch, uint8_t address, uint8_t instance);
    std::optional<uint8_t> instance_type(uint8_t ch, uint8_t address, uint8_t instance, bool& has_conf);

    std::array<DaliChannel, 2> channels_;
    RuntimeDeps deps_;
    std::array<std::vector<DaliInputDevice>, 2> inputs_;
    std::array<DaliChannelState, 2> states_;
    std::array<std::size_t, 2> gear_counter_{};
    std::array<std::size_t, 2> input_counter_{};
    SteadyTime status_mark_{};
    SteadyTime counters_mark_{};
    SteadyTime ping_mark_{};
    uint32_t last_uptime_ = 0;
};

// The thread "dali-runtime": a device worker over a runtime, its commands the
// queue of the callbacks (dali_command_queue_depth at most). The start steps
// come first; commands queued meanwhile wait. Then each pass carries out the
// queued commands one at a time (those queued while they ran too) and, when
// something is due, one periodic pass, at least runtime_idle_sleep after the
// one before, so that a pass with something still due does not spin. A scan keeps the thread for minutes, and
// commands wait queued; its stop request is the line's own flag.
class DaliRuntimeThread final : private DeviceHandler<DaliCommand> {
public:
    // The runtime must outlive the thread.
    explicit DaliRuntimeThread(DaliRuntime& runtime);
    DaliRuntimeThread(const DaliRuntimeThread&) = delete;
    DaliRuntimeThread& operator=(const DaliRuntimeThread&) = delete;
    ~DaliRuntimeThread() override;

    // Starts "dali-runtime"; the system's error when it cannot be created.
    Status start();
    DaliCommandPoster poster() const { return worker_.poster(); }
    // Passes of the thread so far (tests: a thread that spins shows many).
    std::uint64_t passes() const { return worker_.passes(); }

private:
    void on_command(DaliCommand command) override;
    std::optional<WorkerInstant> next_deadline() override;
    void on_deadline(WorkerInstant now) override;
    bool accepting() override { return started_; }

    DaliRuntime& runtime_;
    bool started_ = false;      // the start steps have run
    std::uint64_t commands_ = 0;  // commands carried out so far
    SteadyTime idle_until_{};   // the earliest next periodic pass
    DeviceWorker<DaliCommand> worker_;  // last: stopped before the state above goes
};

// Group membership and scene levels of one gear.
Result<std::vector<uint8_t>, DaliError> dali_read_groups(DaliBus& bus, uint8_t ch, uint8_t address);
Result<std::array<std::optional<uint8_t>, 16>, DaliError> dali_read_scenes(DaliBus& bus, uint8_t ch, uint8_t address);
DaliOutcome dali_set_dtr0(DaliBus& bus, uint8_t ch, uint8_t value);

// The device-type command names of types 1 and 6.
std::optional<uint8_t> dali_dt_command_opcode(uint8_t device_type, std::string_view name);

}  // namespace tavik::dali

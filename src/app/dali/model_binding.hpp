#pragma once
// The DALI part as the rest of the system sees it: the model subtree "/dali",
// the command callbacks that turn written leaves into queued commands, and the
// start of the runtime thread that alone carries them out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device_env.hpp"
#include "common/result.hpp"

namespace tavik::dali {

inline constexpr uint8_t dali_lines = 2;
inline constexpr uint8_t max_short_address = 63;
inline constexpr uint8_t max_group = 15;
inline constexpr uint8_t max_scene = 15;
inline constexpr uint8_t max_instance = 31;
inline constexpr std::chrono::seconds default_level_poll{30};
inline constexpr std::chrono::seconds default_status_poll{300};
// New records are due at once: their marks start a day in the past.
inline constexpr std::chrono::seconds poll_mark_backdate{86400};

// One command queued for the runtime thread; the variant index is its tag.
// (The forward frames these turn into are the `cmd` module's.)
namespace queued {
struct GearScan { uint8_t ch; uint8_t mode; };
struct InputScan { uint8_t ch; uint8_t mode; };
struct Identify { uint8_t ch; std::vector<uint8_t> addresses; };
struct IdentifyInput { uint8_t ch; std::vector<uint8_t> addresses; };
struct Blink { uint8_t ch; std::vector<uint8_t> addresses; };
struct ReadDeviceInfo { uint8_t ch; uint8_t address; };
struct ReadInputDeviceInfo { uint8_t ch; uint8_t address; };
struct ReadGearConfig { uint8_t ch; uint8_t address; };
struct WriteGearConfig { uint8_t ch; uint8_t address; };
struct DtCommand { uint8_t ch; uint8_t address; uint8_t device_type; std::string name; };
struct ReadDtStatus { uint8_t ch; uint8_t address; };
struct ReadGroups { uint8_t ch; uint8_t address; };
struct WriteGroups { uint8_t ch; uint8_t address; };
struct ReadScenes { uint8_t ch; uint8_t address; };
struct WriteScenes { uint8_t ch; uint8_t address; };
struct SetGearAddress { uint8_t ch; uint8_t address; uint8_t new_address; };
struct SetInputAddress { uint8_t ch; uint8_t address; uint8_t new_address; };
struct ReadInstanceConfig { uint8_t ch; uint8_t address; uint8_t instance; };
struct WriteInstanceConfig { uint8_t ch; uint8_t address; uint8_t instance; };
struct GearLevel { uint8_t ch; uint8_t address; uint8_t level; };
struct GearCommand { uint8_t ch; uint8_t address; uint8_t opcode; };
struct GroupLevel { uint8_t ch; uint8_t group; uint8_t level; };
struct GroupCommand { uint8_t ch; uint8_t group; uint8_t opcode; };
struct BroadcastLevel { uint8_t ch; uint8_t level; };
struct Scene { uint8_t ch; uint8_t scene; };
struct BusPower { uint8_t ch; bool on; };
struct Raw16 { uint8_t ch; nlohmann::json frames; };
struct Raw24 { uint8_t ch; nlohmann::json frames; };
struct GearReload { uint8_t ch; };
struct GearDiscover { uint8_t ch; };
}  // namespace queued

using DaliCommand =
    std::variant<queued::GearScan, queued::InputScan, queued::Identify, queued::IdentifyInput, queued::Blink, queued::ReadDeviceInfo,
                 queued::ReadInputDeviceInfo, queued::ReadGearConfig, queued::WriteGearConfig, queued::DtCommand,
                 queued::ReadDtStatus, queued::ReadGroups, queued::WriteGroups, queued::ReadScenes, queued::WriteScenes,
                 queued::SetGearAddress, queued::SetInputAddress, queued::ReadInstanceConfig, queued::WriteInstanceConfig,
                 queued::GearLevel, queued::GearCommand, queued::GroupLevel, queued::GroupCommand, queued::BroadcastLevel,
                 queued::Scene, queued::BusPower, queued::Raw16, queued::Raw24, queued::GearReload, queued::GearDiscover>;

using SteadyTime = std::chrono::steady_clock::time_point;

struct DaliGear {
    uint8_t address = 0;
    std::chrono::seconds level_period = default_level_poll;
    std::chrono::seconds status_period = default_status_poll;
    SteadyTime next_level{};
    SteadyTime next_status{};
    bool type_known = false;
    uint8_t device_type = 0;
    bool online = false;
    uint8_t missed = 0;
};

struct DaliChannel {
    uint8_t ch = 1;
    bool enabled = false;
    bool power = false;
    std::vector<DaliGear> gear;
};

// Paths of the subtree.
std::string dali_conf_path(uint8_t ch, std::string_view leaf);
std::string dali_conf_gear_path(uint8_t ch);
std::string dali_conf_gear_path(uint8_t ch, uint8_t address);
std::string dali_conf_input_path(uint8_t ch);
std::string dali_conf_input_path(uint8_t ch, uint8_t address);
std::string dali_status_channel_path(uint8_t ch, std::string_view leaf);
std::string dali_commissioning_path(uint8_t ch);
std::string dali_commissioning_path(uint8_t ch, std::string_view leaf);
std::string dali_gear_status_path(uint8_t ch, uint8_t address);
std::string dali_gear_status_path(uint8_t ch, uint8_t address, std::string_view leaf);
std::string dali_group_status_path(uint8_t ch, uint8_t group, std::string_view leaf);
std::string dali_input_status_path(uint8_t ch, uint8_t address);
std::string dali_input_status_path(uint8_t ch, uint8_t address, std::string_view leaf);
std::string dali_bus_status_path(std::string_view leaf);

// null: empty; a number: that address; a list of numbers below 64. Anything
// else, or any value of 64 or above, rejects the whole value.
std::optional<std::vector<uint8_t>> dali_address_list(const nlohmann::json& value);
// Any number as an unsigned integer (negative and NaN 0, too large saturated);
// nothing for other types.
std::optional<uint64_t> dali_value_as_u64(const nlohmann::json& value);
// A non-negative integer, or nothing (fractions and negatives included).
std::optional<uint64_t> dali_non_negative(const nlohmann::json& value);
// An integer 0..63 taken from a member name ("7", not "7a" or "07x").
std::optional<uint8_t> dali_address_name(std::string_view name);

// The gear of /dali/conf/ch{n}/gear, sorted by address, both polls due at `now`.
std::vector<DaliGear> dali_read_gear_list(const DeviceEnv& env, uint8_t ch, SteadyTime now);
// The short addresses of /dali/conf/ch{n}/input (member values not inspected).
std::vector<uint8_t> dali_conf_input_addresses(const DeviceEnv& env, uint8_t ch);

// What a command leaf's callback queues for a written value; nothing when the
// value is not accepted. `own` tells a write of the DALI part itself.
enum class Leaf : uint8_t {
    CommissioningCommand, Identify, IdentifyInput, Blink, Raw16Tx, Raw24Tx,
    GearLevel, GearCommand, GearReadDeviceInfo, GearReadGearConfig, GearWriteGearConfig, GearReadDtStatus,
    GearReadGroups, GearWriteGroups, GearReadScenes, GearWriteScenes, GearSetAddress, GearDtCommand,
    GroupLevel, GroupCommand, BroadcastLevel, Scene,
    InputSetAddress, InputReadInstanceConfig, InputWriteInstanceConfig, InputReadDeviceInfo, Power,
};
struct LeafTarget {
    uint8_t ch = 1;
    uint8_t index = 0;        // gear or input address, group
    uint8_t device_type = 0;  // the gear's type known at start
};
std::optional<DaliCommand> dali_command_for(Leaf leaf, const LeafTarget& target, const nlohmann::json& value, bool own);

// The one-way queue to the runtime thread; dropped when there is none.
void dali_submit_command(DaliCommand command);

// A line's request to end its running scan: raised when "stop" is written to
// the commissioning command, read by the runtime thread before each COMPARE
// and cleared by it as a scan begins (so a stop written while none ran ends
// none). A scan requested while one runs never clears it: it is served after
// the stopped scan has ended.
std::atomic<bool>& dali_scan_stop_flag(uint8_t ch);
// What a write of the commissioning command does to that request.
void dali_note_commissioning_command(uint8_t ch, const nlohmann::json& value);

// The DALI section of the application constructor.
Status dali_start();
// Reads the lines' settings, registers the command callbacks and starts
// "dali-runtime"; "DALI runtime already started" on a second call, the
// system's error when the thread cannot be created.
Status dali_runtime_start();

}  // namespace tavik::dali

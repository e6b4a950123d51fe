#pragma once
// The thread of one wireless M-Bus channel. It owns the channel's port, radio
// module handle and channel state: it sets the module up, cuts the module's
// output into telegrams, decrypts and decodes the configured meters' telegrams,
// lists the meters it merely hears, and runs the housekeeping (offline meters,
// removed meters, counters). It waits only on its port, its pauses and the
// model's set; nothing of its state is shared with other threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wmbus/compact.hpp"
#include "wmbus/frame.hpp"
#include "wmbus/rc1180.hpp"
#include "wmbus/telegram.hpp"

namespace tavik::wmbus {

inline constexpr std::size_t kMaxHeard = 64;

struct MeterEntry {
    bool enabled = true;
    std::optional<std::string> key;
    bool medium_code_present = false;
};
MeterEntry wmbus_meter_entry(const nlohmann::json& entry);

struct MeterState {
    std::optional<Instant> last_seen;
    uint64_t telegrams = 0;
    Layouts layouts;
    std::vector<ReadProblem> reported;
    bool online = false;
    bool locked = false;
    bool decoded = false;
};

struct HeardMeter {
    uint64_t telegrams = 0;
    double rssi = 0;
    Instant last_seen{};
    Instant last_published{};
};

// The model and clocks as the channel sees them; the defaults are the
// program's model (Metering origin), the steady clock and UTC time.
struct WmbusEnv {
    std::function<std::optional<nlohmann::json>(const std::string&)> get;
    std::function<void(const std::string&, nlohmann::json)> set;
    std::function<Instant()> now;
    std::function<std::string()> now_text;
    std::function<void(std::string_view)> print;
    std::function<void(std::string, std::string)> log;  // message, detail
    static WmbusEnv program();
};

struct WmbusChannelState {
    std::string channel;
    std::chrono::seconds offline_after{21600};
    bool wire_log = false;
    std::map<std::string, MeterState> meters;
    std::map<std::string, HeardMeter> heard;
    uint64_t telegrams = 0;
    uint64_t damaged = 0;
    std::optional<std::string> last_telegram;
    bool counters_changed = false;
    WmbusEnv env;
};

std::string wmbus_meter_conf_path(const std::string& channel, const std::string& meter);
std::string wmbus_meter_status_path(const std::string& channel, const std::string& meter);
std::string wmbus_radio_status_path(const std::string& channel);
std::string wmbus_heard_path(const std::string& channel, const std::string& meter);

void wmbus_handle_telegram(WmbusChannelState& state, const ReceivedTelegram& received);
void wmbus_mark_offline(WmbusChannelState& state);
void wmbus_forget_heard(WmbusChannelState& state, const std::string& meter);

// Runs until the port fails; returns that failure.
RadioError wmbus_receive_loop(WmbusChannelState& state, RadioHandle& handle);

}  // namespace tavik::wmbus

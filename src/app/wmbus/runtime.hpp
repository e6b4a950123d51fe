#pragma once
// The thread of one wireless M-Bus channel. It owns the channel's port, radio
// module handle and channel state: it sets the module up, cuts the module's
// output into telegrams, decrypts and decodes the configured meters' telegrams,
// lists the meters it merely hears, and runs the housekeeping (offline meters,
// removed meters, counters). It sleeps until its port's descriptor is readable
// or its next deadline (a stray byte, the housekeeping, the next attempt to
// open the port); otherwise it waits only on the module's exchange and the
// model's set. Nothing of its state is shared with other threads.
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

#include "common/device_env.hpp"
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

// The program's model (origin Metering), console, clocks and log (M-Bus source).
DeviceEnv wmbus_device_env();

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
    DeviceEnv env;
    Instant housekeeping_at{};  // the next look for offline and removed meters
};

std::string wmbus_meter_conf_path(const std::string& channel, const std::string& meter);
std::string wmbus_meter_status_path(const std::string& channel, const std::string& meter);
std::string wmbus_radio_status_path(const std::string& channel);
std::string wmbus_heard_path(const std::string& channel, const std::string& meter);

void wmbus_handle_telegram(WmbusChannelState& state, const ReceivedTelegram& received);
void wmbus_mark_offline(WmbusChannelState& state);
void wmbus_forget_heard(WmbusChannelState& state, const std::string& meter);

// Listening, one step at a time. wmbus_listen_start begins on a freshly set up
// module; wmbus_read_available reads what the port has (waiting at most
// `timeout`) and handles every whole telegram; wmbus_next_deadline is when
// wmbus_on_deadline has work: a stray byte to drop or the housekeeping. The
// channel thread reads when the port's descriptor is readable and sleeps
// until then or the deadline. Each returns the port's failure.
void wmbus_listen_start(WmbusChannelState& state, RadioHandle& handle);
std::optional<RadioError> wmbus_read_available(WmbusChannelState& state, RadioHandle& handle, Millis timeout);
Instant wmbus_next_deadline(const WmbusChannelState& state, const RadioHandle& handle);
std::optional<RadioError> wmbus_on_deadline(WmbusChannelState& state, RadioHandle& handle);

// The same steps for a line without a descriptor (a simulated one): waits in
// its reads. Runs until the port fails; returns that failure.
RadioError wmbus_receive_loop(WmbusChannelState& state, RadioHandle& handle);

}  // namespace tavik::wmbus

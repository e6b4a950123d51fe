#pragma once
// The Pelmo expansion card: three inputs (active low) with switchable low-pass
// filters and three relays. pelmo_start takes the nine lines, writes the start
// state under "/pelmo/status", subscribes the filter and relay paths and starts
// the thread "Pelmo input", which samples the enabled inputs every 50 ms (the
// lines have no edge events) and sleeps for good when none is enabled.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <foundation/device_worker.hpp>
#include <nlohmann/json.hpp>

#include "common/device_env.hpp"
#include "common/result.hpp"
#include "gpio/line.hpp"
#include "json/record.hpp"

namespace tavik::pelmo {

inline constexpr unsigned kCount = 3;

struct PelmoSettings {
    std::array<bool, kCount> input_enabled{};
    std::array<bool, kCount> low_pass{};
    std::array<bool, kCount> relay_enabled{};
    std::array<bool, kCount> relay_default_on{};
};
// From the value of "/pelmo/conf"; anything but the boolean true is false.
PelmoSettings pelmo_settings(const nlohmann::json& conf);

// "/pelmo/conf" as it is stored.
struct PelmoInputConf {
    bool enabled = false;
    bool low_pass = false;
};
struct PelmoRelayConf {
    bool enabled = false;
    bool default_on = false;
};
struct PelmoConf {
    PelmoInputConf input1, input2, input3;
    PelmoRelayConf relay1, relay2, relay3;
};
constexpr auto json_record(const PelmoInputConf*) {
    return json::record("PelmoInputConf", json::field<&PelmoInputConf::enabled>("enabled", json::kLenient),
                        json::field<&PelmoInputConf::low_pass>("lowPassFilterEnabled", json::kLenient));
}
constexpr auto json_record(const PelmoRelayConf*) {
    return json::record("PelmoRelayConf", json::field<&PelmoRelayConf::enabled>("enabled", json::kLenient),
                        json::field<&PelmoRelayConf::default_on>("defaultOn", json::kLenient));
}
constexpr auto json_record(const PelmoConf*) {
    using R = PelmoConf;
    return json::record("PelmoConf", json::field<&R::input1>("input1", json::kLenient),
                        json::field<&R::input2>("input2", json::kLenient),
                        json::field<&R::input3>("input3", json::kLenient),
                        json::field<&R::relay1>("relay1", json::kLenient),
                        json::field<&R::relay2>("relay2", json::kLenient),
                        json::field<&R::relay3>("relay3", json::kLenient));
}

struct PelmoData {
    std::mutex mutex;
    std::array<std::unique_ptr<gpio::Line>, kCount> inputs;
    std::array<std::unique_ptr<gpio::Line>, kCount> filters;
    std::array<std::unique_ptr<gpio::Line>, kCount> relays;
    std::array<bool, kCount> enabled{};
    std::array<std::optional<bool>, kCount> last_value{};  // active; unknown until first read
};

// The pause between two samples of the inputs.
inline constexpr std::chrono::milliseconds kInputPeriod{50};

class Pelmo;

// "Pelmo input": nothing is ever queued to it; it wakes at its sample times.
class PelmoInput final : public DeviceHandler<std::monostate> {
public:
    explicit PelmoInput(Pelmo& card) : card_(card) {}
    void on_command(std::monostate) override {}
    std::optional<WorkerInstant> next_deadline() override { return next_; }
    void on_deadline(WorkerInstant now) override;
    // The first sample one period from now; none while no input is enabled.
    void arm(WorkerInstant now, bool any_enabled);

private:
    Pelmo& card_;
    std::optional<WorkerInstant> next_;
};

// One card with its backend, its device environment (model writes, clock) and
// once-filled slot; the program has one. Destroying a card ends its thread.
class Pelmo {
public:
    Pelmo(gpio::Backend& backend, DeviceEnv env);
    ~Pelmo();
    gpio::Backend& backend() { return backend_; }
    const DeviceEnv& env() const { return env_; }
    bool store(std::shared_ptr<PelmoData> d);
    std::shared_ptr<PelmoData> data();
    // Starts "Pelmo input" once; the error when the thread cannot be made.
    Status start_input(bool any_enabled);
    bool input_running() const { return input_started_; }
    // Passes the input thread has made (each wake is one).
    std::uint64_t wakes() const { return worker_.passes(); }

private:
    gpio::Backend& backend_;
    DeviceEnv env_;
    std::mutex slot_mutex_;
    std::shared_ptr<PelmoData> data_;
    PelmoInput input_;
    DeviceWorker<std::monostate> worker_;
    bool input_started_ = false;
};

// Called once by the application constructor when the Pelmo card is fitted;
// an error ends the constructor. A card whose input thread cannot start runs
// without it (the start still succeeds).
Status pelmo_start();
Status pelmo_start(const std::shared_ptr<Pelmo>& card);

void pelmo_set_from_model(Pelmo& card, const std::string& path, const nlohmann::json& value);

// 1 to 3, or "Parsed value is not in range", or the number parser's text.
Result<uint8_t> pelmo_parse_index(std::string_view text);

// One sample of "Pelmo input".
void input_pass(Pelmo& card);

}  // namespace tavik::pelmo

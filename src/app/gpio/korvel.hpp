#pragma once
// The Korvel I/O card: eight channels of input (with a pull-up), output and
// analogue input, and one relay. gpio_start takes the lines, writes the start
// state under "/io/status", subscribes the writable paths and starts the
// threads "Korvel input" (edges, Wiegand frames, input levels) and "Korvel adc".
// The input thread sleeps until an edge arrives or the enabled inputs' levels
// are due (every 30 ms, the lines report falling edges only); the ADC thread
// wakes only for the channels that have something to sample, at their place
// in the 25 ms round-robin.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <foundation/device_worker.hpp>
#include <nlohmann/json.hpp>

#include "common/device_env.hpp"
#include "common/result.hpp"
#include "gpio/line.hpp"
#include "gpio/settings.hpp"

namespace tavik::gpio {

// Read by the input thread only, after start-up.
struct EventHandles {
    std::mutex mutex;
    std::array<std::unique_ptr<Line>, kChannels> handles;
    std::array<bool, kChannels> enabled{};
    std::array<std::optional<bool>, kChannels> last_value{};  // unknown until first read
};

// Shared by the model callback (outputs, pull-ups, relay) and the ADC thread.
struct DriverData {
    std::mutex mutex;
    std::unique_ptr<Line> relay;
    std::array<bool, kChannels> adc_enabled{};
    std::array<AdcMode, kChannels> adc_mode{};
    std::array<double, kChannels> multiplier{};
    std::array<double, kChannels> threshold{};
    std::array<double, kChannels> offset{};
    std::array<uint16_t, kChannels> beta{};
    std::array<double, kChannels> last_adc{};
    unsigned next_channel = 0;
    std::array<std::unique_ptr<Line>, kChannels> pull_ups;
    std::array<std::unique_ptr<Line>, kChannels> outputs;
    std::array<std::string, kChannels> value_paths;
};

// Limits of one edge capture, so a line toggling faster than the 25 ms quiet
// gap cannot hold back the level sampling or grow the edge list without end.
inline constexpr size_t kMaxCaptureEdges = 8 * (64 + 1);
inline constexpr int kMaxCaptureMs = 1000;
inline constexpr int kQuietMs = 25;
// The pause before each look at the inputs (a capture then follows), and the
// time from one level sample to the next when edges wake the thread: the
// pause and the quiet gap of a capture that found nothing.
inline constexpr std::chrono::milliseconds kInputPause{5};
inline constexpr std::chrono::milliseconds kLevelPeriod = kInputPause + std::chrono::milliseconds(kQuietMs);
// One ADC channel per cycle.
inline constexpr std::chrono::milliseconds kAdcCycle{25};

class Korvel;

// "Korvel input". Nothing is ever queued to it.
class KorvelInput final : public DeviceHandler<std::monostate> {
public:
    explicit KorvelInput(Korvel& card) : card_(card) {}
    ~KorvelInput() override;
    void on_command(std::monostate) override {}
    int descriptor() override { return edges_fd_; }
    void on_readable() override;
    std::optional<WorkerInstant> next_deadline() override { return next_; }
    void on_deadline(WorkerInstant now) override;
    // Before the thread starts: the edge descriptor of the stored handles.
    void arm(WorkerInstant now);

private:
    Korvel& card_;
    int edges_fd_ = -1;
    bool levels_ = false;  // some input is enabled
    std::optional<WorkerInstant> next_;
};

// "Korvel adc". Nothing is ever queued to it.
class KorvelAdc final : public DeviceHandler<std::monostate> {
public:
    explicit KorvelAdc(Korvel& card) : card_(card) {}
    void on_command(std::monostate) override {}
    std::optional<WorkerInstant> next_deadline() override { return next_; }
    void on_deadline(WorkerInstant now) override;
    void arm(WorkerInstant now) { schedule(now); }

private:
    void schedule(WorkerInstant after);
    Korvel& card_;
    std::optional<WorkerInstant> next_;
};

// One card: its backend, its device environment (model, console, clock) and
// its two once-filled slots. The program has one (korvel_card()); tests make
// their own. Destroying a card ends its threads.
class Korvel {
public:
    Korvel(Backend& backend, DeviceEnv env);
    ~Korvel();
    Backend& backend() { return backend_; }
    const DeviceEnv& env() const { return env_; }
    bool store_events(std::shared_ptr<EventHandles> h);
    bool store_driver(std::shared_ptr<DriverData> d);
    std::shared_ptr<EventHandles> events();
    std::shared_ptr<DriverData> driver();
    // Starts both threads once the slots are stored; the first that cannot be
    // made is the error (the other may be running).
    Status start_threads();
    bool threads_running() const { return input_started_ || adc_started_; }
    // Passes both threads have made (each wake is one).
    std::uint64_t wakes() const { return input_worker_.passes() + adc_worker_.passes(); }

private:
    Backend& backend_;
    DeviceEnv env_;
    std::mutex slot_mutex_;
    std::shared_ptr<EventHandles> events_;
    std::shared_ptr<DriverData> driver_;
    KorvelInput input_;
    KorvelAdc adc_;
    DeviceWorker<std::monostate> input_worker_;
    DeviceWorker<std::monostate> adc_worker_;
    bool input_started_ = false;
    bool adc_started_ = false;
};

std::shared_ptr<Korvel> korvel_card();

// Called once by the application constructor when the Korvel card is fitted;
// an error ends the constructor. A thread that cannot start leaves the card
// running without it (the start still succeeds).
Status gpio_start();
Status gpio_start(const std::shared_ptr<Korvel>& card);

// The model callback of "/io/status/output{n}", "/io/status/pullUp{n}" and
// "/io/status/relay": drives the line from a boolean, ignores anything else.
void gpio_set_from_model(Korvel& card, const std::string& path, const nlohmann::json& value);

// 1 to 8, or "[gpio] Parsed value is not in range", or the number parser's text.
Result<uint8_t> parse_io_index(std::string_view text);

// One pass of "Korvel input": capture and decode edges, then read the levels.
void input_pass(Korvel& card);
// The level half of a pass alone.
void input_levels(Korvel& card);
// Whether a sample of the channel does anything (its ADC enabled, or the NTC
// excitation that is driven even when it is not).
bool adc_channel_works(const DriverData& d, unsigned channel);
// One sample of "Korvel adc" (everything under the DriverData lock); the
// status object to write, when the value moved by more than the threshold.
std::optional<nlohmann::json> adc_step(DriverData& d);

}  // namespace tavik::gpio

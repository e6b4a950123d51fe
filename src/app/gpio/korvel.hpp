#pragma once
// The Korvel I/O card: eight channels of input (with a pull-up), output and
// analogue input, and one relay. gpio_start takes the lines, writes the start
// state under "/io/status", subscribes the writable paths and starts the
// threads "Korvel input" (edges, Wiegand frames, input levels) and "Korvel adc".
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// One card: its backend and its two once-filled slots. The program has one
// (korvel_card()); tests make their own.
class Korvel {
public:
    explicit Korvel(Backend& backend) : backend_(backend) {}
    Backend& backend() { return backend_; }
    bool store_events(std::shared_ptr<EventHandles> h);
    bool store_driver(std::shared_ptr<DriverData> d);
    std::shared_ptr<EventHandles> events();
    std::shared_ptr<DriverData> driver();
    // Tests end the threads; the program never does.
    std::atomic<bool> stop{false};

private:
    Backend& backend_;
    std::mutex slot_mutex_;
    std::shared_ptr<EventHandles> events_;
    std::shared_ptr<DriverData> driver_;
};

std::shared_ptr<Korvel> korvel_card();

struct KorvelSeams {
    std::shared_ptr<Korvel> card;              // nullptr: the program's card on the GPIO devices
    std::vector<std::thread>* threads = nullptr;  // nullptr: detached
};

// Called once by the application constructor when the Korvel card is fitted;
// an error ends the constructor.
Status gpio_start();
Status gpio_start(const KorvelSeams& seams);

// The model callback of "/io/status/output{n}", "/io/status/pullUp{n}" and
// "/io/status/relay": drives the line from a boolean, ignores anything else.
void gpio_set_from_model(Korvel& card, const std::string& path, const nlohmann::json& value);

// 1 to 8, or "[gpio] Parsed value is not in range", or the number parser's text.
Result<uint8_t> parse_io_index(std::string_view text);

// Limits of one edge capture, so a line toggling faster than the 25 ms quiet
// gap cannot hold back the level sampling or grow the edge list without end.
inline constexpr size_t kMaxCaptureEdges = 8 * (64 + 1);
inline constexpr int kMaxCaptureMs = 1000;
inline constexpr int kQuietMs = 25;

// One pass of "Korvel input": capture and decode edges, then read the levels.
void input_pass(Korvel& card);
// One sample of "Korvel adc" (everything under the DriverData lock); the
// status object to write, when the value moved by more than the threshold.
std::optional<nlohmann::json> adc_step(DriverData& d);

}  // namespace tavik::gpio

#pragma once
// The Pelmo expansion card: three inputs (active low) with switchable low-pass
// filters and three relays. pelmo_start takes the nine lines, writes the start
// state under "/pelmo/status", subscribes the filter and relay paths and starts
// the thread "Pelmo input", which polls the inputs every 50 ms.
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

struct PelmoData {
    std::mutex mutex;
    std::array<std::unique_ptr<gpio::Line>, kCount> inputs;
    std::array<std::unique_ptr<gpio::Line>, kCount> filters;
    std::array<std::unique_ptr<gpio::Line>, kCount> relays;
    std::array<bool, kCount> enabled{};
    std::array<std::optional<bool>, kCount> last_value{};  // active; unknown until first read
};

// One card with its backend and once-filled slot; the program has one.
class Pelmo {
public:
    explicit Pelmo(gpio::Backend& backend) : backend_(backend) {}
    gpio::Backend& backend() { return backend_; }
    bool store(std::shared_ptr<PelmoData> d);
    std::shared_ptr<PelmoData> data();
    std::atomic<bool> stop{false};  // tests end the thread; the program never does

private:
    gpio::Backend& backend_;
    std::mutex slot_mutex_;
    std::shared_ptr<PelmoData> data_;
};

struct PelmoSeams {
    std::shared_ptr<Pelmo> card;                  // nullptr: the program's card
    std::vector<std::thread>* threads = nullptr;  // nullptr: detached
};

// Called once by the application constructor when the Pelmo card is fitted;
// an error ends the constructor.
Status pelmo_start();
Status pelmo_start(const PelmoSeams& seams);

void pelmo_set_from_model(Pelmo& card, const std::string& path, const nlohmann::json& value);

// 1 to 3, or "Parsed value is not in range", or the number parser's text.
Result<uint8_t> pelmo_parse_index(std::string_view text);

// One pass of "Pelmo input" (without its 50 ms sleep).
void input_pass(Pelmo& card);

}  // namespace tavik::pelmo

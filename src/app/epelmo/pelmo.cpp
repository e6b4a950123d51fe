/*
 * Connects the card's lines with the model in both directions. The start reads the settings, takes
 * the lines into one PelmoData, sets the outputs and publishes the data in the card's slot. From
 * then on, model changes reach relays and filters through pelmo_set_from_model, while the worker
 * samples the inputs through input_pass and writes changes back to the status. Both paths return
 * without effect while the slot is empty, and both use the lines under the PelmoData mutex.
 */
#include "epelmo/pelmo.hpp"

#include <chrono>

#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/console.hpp"
#include "device_env/device_env_production.hpp"
#include "gpio/parse.hpp"

namespace tavik::pelmo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using gpio::kGpioA;
using gpio::kGpioB;
using gpio::kGpioC;
using gpio::LineId;
constexpr const char* kConf = "/pelmo/conf";
constexpr const char* kStatus = "/pelmo/status";

// Index i stands for number i + 1 in the model, here and in the two tables below: entry 0 is
// "input1", "lowPassFilter1" or "relay1". Reordering entries changes which line a model name
// drives.
constexpr std::array<LineId, kCount> kInputs = {{{kGpioB, 10}, {kGpioA, 4}, {kGpioA, 5}}};
constexpr std::array<LineId, kCount> kFilters = {{{kGpioA, 6}, {kGpioA, 7}, {kGpioA, 3}}};
constexpr std::array<LineId, kCount> kRelays = {{{kGpioC, 2}, {kGpioC, 3}, {kGpioC, 5}}};

Result<std::unique_ptr<gpio::Line>> take_line(gpio::Backend& backend, LineId id, gpio::Request how) {
    return gpio::take_line(backend, id, how, gpio::kConsumer, "");
}

void set_status(const DeviceEnv& env, const std::string& key, bool value) { env.set(kStatus, json{{key, value}}, false); }

// The subscription holds only a weak pointer, so it does not keep the card alive. The locked
// pointer keeps it alive during one call, and once the card is gone the callback does nothing.
void subscribe(const std::shared_ptr<Pelmo>& card, const std::string& path) {
    std::weak_ptr<Pelmo> weak = card;
    statra::store_subscribe(path, [weak](const std::string& p, const statra::Value&, const statra::Value& v,
                                         const statra::ChangeOrigin&, const statra::Context&) {
        if (auto c = weak.lock()) pelmo_set_from_model(*c, p, v);
    });
}

}  // namespace

PelmoSettings pelmo_settings(const json& conf) {
    const auto read = tavik::json::from_value_or_default<PelmoConf>(conf);
    // These tables let the loop reach the separately named members by index; they point into read,
    // which outlives them.
    const PelmoInputConf* inputs[kCount] = {&read.input1, &read.input2, &read.input3};
    const PelmoRelayConf* relays[kCount] = {&read.relay1, &read.relay2, &read.relay3};
    PelmoSettings s;
    for (unsigned i = 0; i < kCount; ++i) {
        s.input_enabled[i] = inputs[i]->enabled;
        s.low_pass[i] = inputs[i]->low_pass;
        s.relay_enabled[i] = relays[i]->enabled;
        s.relay_default_on[i] = relays[i]->default_on;
    }
    return s;
}

// The slot is filled at most once: a second call leaves the first data in place and returns false.
bool Pelmo::store(std::shared_ptr<PelmoData> d) {
    std::lock_guard lock(slot_mutex_);
    if (data_) return false;
    data_ = std::move(d);
    return true;
}

// The caller gets its own reference, so it can use the data after the slot mutex is released. Null
// until store has succeeded.
std::shared_ptr<PelmoData> Pelmo::data() {
    std::lock_guard lock(slot_mutex_);
    return data_;
}

Result<uint8_t> pelmo_parse_index(std::string_view text) {
    return gpio::parse_index(text, kCount, "Parsed value is not in range");
}

// Members are initialized in the order of their declaration, so env_ is ready when the worker
// options read its clock. They must use env_.now, because env has been moved from by then.
Pelmo::Pelmo(gpio::Backend& backend, DeviceEnv env)
    : backend_(backend),
      env_(std::move(env)),
      input_(*this),
      worker_(input_, DeviceWorker<std::monostate>::Options{.name = "Pelmo input", .capacity = 1, .now = env_.now}) {}

// A pass uses the slot, env_ and input_ through the card, so the worker is stopped while all of
// them still exist.
Pelmo::~Pelmo() { worker_.stop(); }

Status Pelmo::start_input(bool any_enabled) {
    if (input_started_) return {};
    // Arming comes before the thread starts because no lock guards the sample time. If the start
    // fails, input_started_ stays false and a later call tries again.
    input_.arm(env_.now(), any_enabled);
    if (Status started = worker_.start(); !started) return started;
    input_started_ = true;
    return {};
}

// "Pelmo input": owns the sampling; reads the levels under the PelmoData lock
// (which the model callback also takes, for one relay or filter write) and
// writes the model after releasing it. It waits for nothing but its next
// sample time, and never for the model's callbacks while holding the lock.
void PelmoInput::on_deadline(WorkerInstant) {
    input_pass(card_);
    // The pause runs from the end of the sample, as it always has.
    next_ = card_.env().now() + kInputPeriod;
}

void PelmoInput::arm(WorkerInstant now, bool any_enabled) {
    // With no input enabled a sample reads nothing: the thread has nothing to wake for.
    if (any_enabled)
        next_ = now + kInputPeriod;
    else
        next_.reset();
}

Status pelmo_start() {
    // Never destroyed: its thread runs until the process ends.
    static const auto* const program_card = new std::shared_ptr<Pelmo>(std::make_shared<Pelmo>(
        gpio::system_backend(), production_device_env(statra::ChangeOrigin::system(), LogSource::Rules)));
    return pelmo_start(*program_card);
}

Status pelmo_start(const std::shared_ptr<Pelmo>& card) {
    gpio::Backend& backend = card->backend();
    const DeviceEnv& env = card->env();

    env.set("", json{{"pelmo", {{"conf", json::object()}, {"status", json::object()}}}}, false);

    // No lock is needed while this is filled: other threads cannot reach it before store. On an
    // early return it is destroyed along with the line objects taken so far.
    auto data = std::make_shared<PelmoData>();
    for (unsigned i = 0; i < kCount; ++i) {
        auto line = take_line(backend, kInputs[i], gpio::Request::Input);
        if (!line) return err(line.error());
        data->inputs[i] = std::move(*line);
    }
    auto conf = env.get(kConf);
    // A missing configuration is read as null and leaves every setting false.
    const PelmoSettings settings = pelmo_settings(conf ? *conf : json());
    data->enabled = settings.input_enabled;

    for (unsigned i = 0; i < kCount; ++i) {
        auto line = take_line(backend, kFilters[i], gpio::Request::Output);
        if (!line) return err(line.error());
        data->filters[i] = std::move(*line);
    }
    for (unsigned i = 0; i < kCount; ++i) {
        // The filter of a disabled input is driven off even when its low_pass is set, and gets
        // neither a status member nor a subscription.
        const bool on = settings.input_enabled[i] && settings.low_pass[i];
        if (auto s = data->filters[i]->set(on); !s) return err(s.error());
        if (settings.input_enabled[i]) {
            const std::string key = fmt::format("lowPassFilter{}", i + 1);
            // The start value is written before the subscription is made, so this write does not
            // come back through the callback.
            set_status(env, key, on);
            subscribe(card, fmt::format("{}/{}", kStatus, key));
        }
    }
    for (unsigned i = 0; i < kCount; ++i) {
        auto line = take_line(backend, kRelays[i], gpio::Request::Output);
        if (!line) return err(line.error());
        data->relays[i] = std::move(*line);
        // Disabled relays are driven off as well. Unlike with a filter, a failed set does not end
        // the start.
        const bool on = settings.relay_enabled[i] && settings.relay_default_on[i];
        (void)data->relays[i]->set(on);
        if (settings.relay_enabled[i]) {
            const std::string key = fmt::format("relay{}", i + 1);
            set_status(env, key, on);
            subscribe(card, fmt::format("{}/{}", kStatus, key));
        }
    }

    // Publishes the lines: callbacks that ran before this point found an empty slot and returned.
    if (!card->store(std::move(data))) return err("Pelmo data has already been initialized");

    bool any_enabled = false;
    for (bool enabled : settings.input_enabled) any_enabled = any_enabled || enabled;
    // Without its input thread the card still drives its relays and filters:
    // the start succeeds.
    (void)card->start_input(any_enabled);
    return {};
}

void pelmo_set_from_model(Pelmo& card, const std::string& path, const json& value) {
    auto d = card.data();
    if (!d) return;
    // Keeps this write apart from the input thread's reads and from other callbacks.
    std::lock_guard lock(d->mutex);
    if (!value.is_boolean()) return;
    const std::string relay_prefix = fmt::format("{}/{}", kStatus, "relay");
    const std::string filter_prefix = fmt::format("{}/{}", kStatus, "lowPassFilter");
    if (path.starts_with(relay_prefix)) {
        // For "/pelmo/status/relay2" the rest of the path is "2", which parses to 2 and selects
        // relays[1].
        auto n = pelmo_parse_index(std::string_view(path).substr(relay_prefix.size()));
        if (!n) {
            console_err(fmt::format("Failed to parse u8 in function 'relay_set()': {}\n", n.error()));
            return;
        }
        (void)d->relays[*n - 1]->set(value.get<bool>());
    } else if (path.starts_with(filter_prefix)) {
        auto n = pelmo_parse_index(std::string_view(path).substr(filter_prefix.size()));
        if (!n) {
            console_err(fmt::format("Failed to parse u8 in function 'output_set()': {}\n", n.error()));
            return;
        }
        (void)d->filters[*n - 1]->set(value.get<bool>());
    }
}

void input_pass(Pelmo& card) {
    auto d = card.data();
    if (!d) return;
    // Changes are collected first because the mutex is not recursive: a model write under the lock
    // would deadlock if it led to pelmo_set_from_model on this thread.
    std::vector<std::pair<unsigned, bool>> changes;
    {
        std::lock_guard lock(d->mutex);
        for (unsigned i = 0; i < kCount; ++i) {
            if (!d->enabled[i]) continue;
            auto level = d->inputs[i]->get();
            // A failed read keeps the last value, so the input is simply tried again at the next
            // pass.
            if (!level) continue;
            const bool active = !*level;
            // An empty last_value differs from both true and false, so the first successful read
            // is reported even when the input is inactive.
            if (d->last_value[i] != active) {
                d->last_value[i] = active;
                changes.emplace_back(i, active);
            }
        }
    }
    for (auto [i, active] : changes) set_status(card.env(), fmt::format("input{}", i + 1), active);
}

}  // namespace tavik::pelmo

/*
 * Runs an I/O card and mirrors it in the model under /io. gpio_start takes the lines, applies the
 * settings, publishes the first states and fills the card's two slots, and only then starts the
 * workers, which read those slots. The input worker turns edges into reader frames and samples
 * levels; the adc worker samples one channel per wake-up. Changes made in the model come back
 * through gpio_set_from_model, which shares the DriverData lock with the ADC sampling because both
 * drive the pull-ups. Model writes by the workers happen after the data locks are released.
 */
#include "gpio/korvel.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "device_env/device_env_production.hpp"
#include "common/file_util.hpp"
#include "common/os_error.hpp"
#include "common/sys_path.hpp"
#include "foundation/ascii.hpp"
#include "foundation/utf8.hpp"
#include "gpio/adc.hpp"
#include "gpio/parse.hpp"
#include "json/json.hpp"
#include "wiegand/types.hpp"

namespace tavik::gpio {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kShiftRegister = "74hc595";
constexpr const char* kAdcName = "adc108s102";
constexpr const char* kEventConsumer = "tavik-app-events";
constexpr const char* kLogPrefix = "[gpio] ";
constexpr std::array<LineId, kChannels> kInputs = {
    {{kGpioA, 6}, {kGpioA, 4}, {kGpioA, 7}, {kGpioA, 5}, {kGpioC, 1}, {kGpioC, 0}, {kGpioC, 2}, {kGpioC, 3}}};
constexpr std::array<LineId, kChannels> kOutputs = {
    {{kGpioB, 12}, {kGpioB, 10}, {kGpioC, 5}, {kGpioC, 6}, {kGpioC, 9}, {kGpioC, 7}, {kGpioC, 8}, {kGpioC, 10}}};
constexpr LineId kRelay = {kGpioC, 4};

// The nested braces build an object with one key, such as {"relay": true}, not an array.
void set_status(const DeviceEnv& env, const std::string& key, json value) {
    env.set("/io/status", json{{key, std::move(value)}}, false);
}

// Subscribes the card's callback; a callback outliving its card does nothing.
void subscribe(const std::shared_ptr<Korvel>& card, const std::string& path) {
    // A shared pointer in the callback would keep the card alive for as long as the store kept the
    // callback. lock() holds the card just for the length of one call.
    std::weak_ptr<Korvel> weak = card;
    statra::store_subscribe(path, [weak](const std::string& p, const statra::Value&, const statra::Value& v,
                                         const statra::ChangeOrigin&, const statra::Context&) {
        if (auto c = weak.lock()) gpio_set_from_model(*c, p, v);
    });
}

// The industrial-I/O device named adc108s102, in name order of the entries.
Result<std::string> find_adc() {
    const std::string root = sys_path("/sys/bus/iio/devices");
    DIR* d = ::opendir(root.c_str());
    if (d == nullptr) return err(last_os_error());
    std::vector<std::string> entries;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.emplace_back(name);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const auto& name : entries) {
        const std::string dir = root + "/" + name;
        struct stat st{};
        // Entries in this sysfs directory are symbolic links, which stat follows; lstat would
        // report links and reject them all.
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        auto text = read_file(dir + "/name");
        // The name file ends in a newline, so it is trimmed before the comparison. An entry
        // without a readable name is passed over.
        if (!text || trim_ascii(*text) != kAdcName) continue;
        if (!tavik::utf8_valid(dir)) return err("[gpio] The OsStr is not valid UTF-8");
        return dir;
    }
    return err(fmt::format("[gpio] Failed to find ADC chip ({}) from path /sys/bus/iio/devices/*", kAdcName));
}

}  // namespace

// A slot is filled once. A second call returns false and leaves the first handles in place, so a
// worker's view of them cannot be swapped while it runs.
bool Korvel::store_events(std::shared_ptr<EventHandles> h) {
    std::lock_guard lock(slot_mutex_);
    if (events_) return false;
    events_ = std::move(h);
    return true;
}
bool Korvel::store_driver(std::shared_ptr<DriverData> d) {
    std::lock_guard lock(slot_mutex_);
    if (driver_) return false;
    driver_ = std::move(d);
    return true;
}
// The slot lock covers only the copying of the pointer; what it points to has its own mutex. The
// copy keeps the handles alive while the caller uses them, and null means start-up has not stored
// them yet.
std::shared_ptr<EventHandles> Korvel::events() {
    std::lock_guard lock(slot_mutex_);
    return events_;
}
std::shared_ptr<DriverData> Korvel::driver() {
    std::lock_guard lock(slot_mutex_);
    return driver_;
}

Korvel::Korvel(Backend& backend, DeviceEnv env)
    : backend_(backend),
      env_(std::move(env)),
      input_(*this),
      adc_(*this),
      input_worker_(input_, DeviceWorker<std::monostate>::Options{.name = "Korvel input", .capacity = 1, .now = env_.now}),
      adc_worker_(adc_, DeviceWorker<std::monostate>::Options{.name = "Korvel adc", .capacity = 1, .now = env_.now}) {}

// The workers stop before the members are destroyed, since their handlers reach into the card's
// slots, environment and backend.
Korvel::~Korvel() {
    input_worker_.stop();
    adc_worker_.stop();
}

// May be called again after a failure: a worker already running is skipped. Each is armed before
// its thread starts, so its first deadline is in place when the thread looks. One worker's failure
// does not keep the other from being tried, and if both fail the input worker's error is returned.
Status Korvel::start_threads() {
    Status result;
    if (!input_started_) {
        input_.arm(env_.now());
        if (Status s = input_worker_.start(); s)
            input_started_ = true;
        else
            result = s;
    }
    if (!adc_started_) {
        adc_.arm(env_.now());
        if (Status s = adc_worker_.start(); s)
            adc_started_ = true;
        else if (result)
            result = s;
    }
    return result;
}

// "Korvel input": owns the reading of the event handles (under their lock,
// which no other thread takes after start-up) and the last levels. It may
// write the model and the console, never while holding that lock. It waits
// for an edge on any input or for the next level sample, never on a polling
// interval of its own: with no input enabled an idle card never wakes it.
KorvelInput::~KorvelInput() {
    // events_descriptor handed over ownership, and -1 means there is nothing to close. The card's
    // destructor has already stopped the worker that waits on it.
    if (edges_fd_ >= 0) ::close(edges_fd_);
}

void KorvelInput::arm(WorkerInstant now) {
    auto h = card_.events();
    if (h) {
        std::lock_guard lock(h->mutex);
        std::vector<Line*> lines;
        for (auto& l : h->handles) lines.push_back(l.get());
        // The descriptor from an earlier arm is kept, so arming again after a failed thread start
        // does not open a second one.
        if (edges_fd_ < 0) edges_fd_ = card_.backend().events_descriptor(lines);
        for (bool enabled : h->enabled) levels_ = levels_ || enabled;
    }
    // Without a descriptor for the edges the thread looks for them on the
    // pause-and-capture cycle; with one, only the levels need a clock.
    if (edges_fd_ < 0)
        next_ = now + kInputPause;
    else if (levels_)
        next_ = now + kLevelPeriod;
}

// input_pass ends with a level sample of its own, so the next one is due a full period from now.
void KorvelInput::on_readable() {
    input_pass(card_);
    if (levels_) next_ = card_.env().now() + kLevelPeriod;
}

// Serves both modes. Without an edge descriptor the deadline stands in for readiness and runs a
// whole capture; with one it only samples levels. The next deadline counts from the end of the
// work, so a long capture does not eat into the pause.
void KorvelInput::on_deadline(WorkerInstant) {
    if (edges_fd_ < 0) {
        input_pass(card_);
        next_ = card_.env().now() + kInputPause;
        return;
    }
    input_levels(card_);
    next_ = card_.env().now() + kLevelPeriod;
}

// "Korvel adc": owns the round-robin (next_channel) and last_adc, under the
// DriverData lock that the output callback also takes, for one sample at a
// time; the model write comes after the lock is released. It waits for
// nothing but the next channel that has work: the cycles of channels without
// any pass as they always did, without waking the thread.
void KorvelAdc::on_deadline(WorkerInstant) {
    auto d = card_.driver();
    if (!d) {
        next_.reset();
        return;
    }
    if (auto status = adc_step(*d)) card_.env().set("/io/status", std::move(*status), false);
    schedule(card_.env().now());
}

// Steps over channels without work and adds their cycles to the wait. If next_channel is 0 and
// channel 3 is the first with work, three are skipped and the deadline is after + 4 * kAdcCycle.
// If none has work, next_ stays empty and next_channel is back where it began.
void KorvelAdc::schedule(WorkerInstant after) {
    auto d = card_.driver();
    next_.reset();
    if (!d) return;
    std::lock_guard lock(d->mutex);
    for (unsigned idle = 0; idle < kChannels; ++idle) {
        if (adc_channel_works(*d, d->next_channel)) {
            next_ = after + kAdcCycle * (idle + 1);
            return;
        }
        d->next_channel = (d->next_channel + 1) % kChannels;
    }
}

std::shared_ptr<Korvel> korvel_card() {
    // Never destroyed: its threads run until the process ends.
    static const auto* const card = new std::shared_ptr<Korvel>(
        std::make_shared<Korvel>(system_backend(), production_device_env(statra::ChangeOrigin::system(), LogSource::Rules)));
    return *card;
}

// The result counts from 1 and gpio_set_from_model subtracts 1 for the array index, so a 0 must
// not get through here.
Result<uint8_t> parse_io_index(std::string_view text) {
    return parse_index(text, kChannels, "[gpio] Parsed value is not in range");
}

Status gpio_start() { return gpio_start(korvel_card()); }

// An early error return drops the local EventHandles and DriverData and with them the lines taken
// so far. Callbacks subscribed by then find no driver in the card and return.
Status gpio_start(const std::shared_ptr<Korvel>& card) {
    Backend& backend = card->backend();
    const DeviceEnv& env = card->env();

    env.set("", json{{"io", {{"conf", json::object()}, {"status", json::object()}}}}, false);

    auto events = std::make_shared<EventHandles>();
    for (unsigned i = 0; i < kChannels; ++i) {
        // Inputs are requested for edges whether enabled or not, since input_pass captures reader
        // frames on all of them. The enabled flags govern the level reports alone.
        auto line = take_line(backend, kInputs[i], Request::FallingEdges, kEventConsumer, kLogPrefix);
        if (!line) return err(line.error());
        events->handles[i] = std::move(*line);
    }

    auto conf = env.get("/io/conf");
    const KorvelSettings settings = korvel_settings(conf ? *conf : json());
    for (unsigned i = 0; i < kChannels; ++i) events->enabled[i] = settings.channels[i].input_enabled;

    // Looked up before the first output is requested, so a missing ADC fails the start with
    // pull-ups, outputs and relay untouched.
    auto adc_dir = find_adc();
    if (!adc_dir) return err(adc_dir.error());

    auto driver = std::make_shared<DriverData>();
    for (unsigned i = 0; i < kChannels; ++i) {
        const auto& c = settings.channels[i];
        // The kernel's file names count from 0 and the model's keys from 1: in_voltage0_raw is
        // published as adc1.
        driver->value_paths[i] = fmt::format("{}/in_voltage{}_raw", *adc_dir, i);
        driver->adc_enabled[i] = c.adc_enabled;
        driver->adc_mode[i] = c.mode;
        driver->multiplier[i] = c.multiplier;
        driver->threshold[i] = c.threshold;
        driver->offset[i] = c.offset;
        driver->beta[i] = c.beta;
    }

    for (unsigned i = 0; i < kChannels; ++i) {
        auto line = take_line(backend, {kShiftRegister, i}, Request::Output, kConsumer, kLogPrefix);
        if (!line) return err(line.error());
        driver->pull_ups[i] = std::move(*line);
    }
    for (unsigned i = 0; i < kChannels; ++i) {
        const auto& c = settings.channels[i];
        const bool on = c.input_enabled && c.pull_up;
        // A pull-up that cannot be set ends the start, whereas the results for the outputs and the
        // relay below are ignored.
        if (auto s = driver->pull_ups[i]->set(on); !s) return err(s.error());
        if (c.input_enabled) {
            const std::string key = fmt::format("pullUp{}", i + 1);
            // The state is published before the subscription, so this first write does not come
            // back through the callback.
            set_status(env, key, on);
            subscribe(card, "/io/status/" + key);
        }
    }

    for (unsigned i = 0; i < kChannels; ++i) {
        const auto& c = settings.channels[i];
        auto line = take_line(backend, kOutputs[i], Request::Output, kConsumer, kLogPrefix);
        if (!line) return err(line.error());
        driver->outputs[i] = std::move(*line);
        // A disabled output is still taken and driven low, whatever its default says; it just gets
        // no status key and no subscription.
        const bool on = c.output_enabled && c.output_default_on;
        (void)driver->outputs[i]->set(on);
        if (c.output_enabled) {
            const std::string key = fmt::format("output{}", i + 1);
            set_status(env, key, on);
            subscribe(card, "/io/status/" + key);
        }
    }

    {
        auto line = take_line(backend, kRelay, Request::Output, kConsumer, kLogPrefix);
        if (!line) return err(line.error());
        driver->relay = std::move(*line);
        const bool on = settings.relay_enabled && settings.relay_default_on;
        (void)driver->relay->set(on);
        if (settings.relay_enabled) {
            set_status(env, "relay", on);
            subscribe(card, "/io/status/relay");
        }
    }

    if (!card->store_events(std::move(events))) return err("[gpio] Event Handles has already been initialized");
    if (!card->store_driver(std::move(driver))) return err("[gpio] Driver data has already been initialized");

    // The card stays up without a thread that cannot start; its start still succeeds.
    (void)card->start_threads();
    return {};
}

// Values that are not boolean and paths outside the three groups are ignored. The lock is the one
// adc_step holds for a whole sample, so a change from the model may wait for that sample to
// finish.
void gpio_set_from_model(Korvel& card, const std::string& path, const json& value) {
    auto d = card.driver();
    if (!d) return;
    std::lock_guard lock(d->mutex);
    if (!value.is_boolean()) return;
    const bool on = value.get<bool>();
    constexpr std::string_view kOutput = "/io/status/output";
    constexpr std::string_view kPullUp = "/io/status/pullUp";
    std::array<std::unique_ptr<Line>, kChannels>* lines = nullptr;
    std::string_view rest;
    if (path.starts_with(kOutput)) {
        lines = &d->outputs;
        rest = std::string_view(path).substr(kOutput.size());
    } else if (path.starts_with(kPullUp)) {
        lines = &d->pull_ups;
        rest = std::string_view(path).substr(kPullUp.size());
    } else if (path == "/io/status/relay") {
        (void)d->relay->set(on);
        return;
    } else {
        return;
    }
    // What follows the prefix is the channel number: "/io/status/output3" leaves "3", which sets
    // outputs[2].
    auto n = parse_io_index(rest);
    if (!n) {
        console_err(fmt::format("[gpio] Failed to parse u8 in function 'output_set()': {}\n", n.error()));
        return;
    }
    (void)(*lines)[*n - 1]->set(on);
}

void input_pass(Korvel& card) {
    std::vector<wiegand::Edge> edges;
    size_t handle_count = 0;
    if (auto h = card.events()) {
        std::lock_guard lock(h->mutex);
        std::vector<Line*> lines;
        for (auto& l : h->handles) lines.push_back(l.get());
        handle_count = lines.size();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxCaptureMs);
        // Both limits are checked between waits, so a line that never goes quiet cannot hold the
        // worker for good, though the last wait may run past the time limit.
        while (edges.size() < kMaxCaptureEdges && std::chrono::steady_clock::now() < end) {
            auto ready = card.backend().wait_events(lines, kQuietMs);
            if (!ready) break;  // a quiet 25 ms ends the frame
            // Takes one record from each ready line per round. A line with more queued is ready
            // again in the next wait, which then returns at once.
            for (size_t i = 0; i < lines.size(); ++i) {
                if (!(*ready)[i]) continue;
                auto e = lines[i]->read_event();
                if (!e || e->rising) continue;
                edges.push_back({e->timestamp_ns, static_cast<uint8_t>(i / 2), static_cast<uint8_t>(i % 2)});
            }
        }
    }
    // The handles' lock is released by now, so the model and console writes below do not hold it.
    // Captures of up to 3 edges are dropped without decoding.
    if (edges.size() >= 4) {
        auto readers = wiegand::bits_by_reader(std::move(edges), handle_count);
        for (unsigned r = 0; r < wiegand::kReaders; ++r) {
            auto frame = wiegand::frame_from_bits(readers[r]);
            if (!frame) continue;
            auto decoded = wiegand::decode(*frame, now_ms());
            if (decoded)
                card.env().set(fmt::format("/io/status/wiegand{}", r + 1), wiegand::status_value(*decoded), false);
            // Printed for each complete frame, including one that failed to decode and so left the
            // model unchanged.
            card.env().print(wiegand::console_line(*frame, decoded));
        }
    }
    input_levels(card);
}

// Changes are gathered under the lock and published after it. Only a level that differs from
// last_value is reported, and a failed read keeps the old value, so the next good read is compared
// with the last known level.
void input_levels(Korvel& card) {
    std::vector<std::pair<unsigned, bool>> changes;
    if (auto h = card.events()) {
        std::lock_guard lock(h->mutex);
        for (unsigned i = 0; i < kChannels; ++i) {
            if (!h->enabled[i]) continue;
            auto level = h->handles[i]->get();
            if (!level) continue;
            if (h->last_value[i] != *level) {
                h->last_value[i] = *level;
                changes.emplace_back(i, *level);
            }
        }
    }
    for (auto [i, level] : changes) set_status(card.env(), fmt::format("input{}", i + 1), level);
}

// A channel in Ntc mode counts even with its ADC off, because adc_step switches the pull-up before
// it looks at adc_enabled.
bool adc_channel_works(const DriverData& d, unsigned channel) {
    return d.adc_enabled[channel] || d.adc_mode[channel] == AdcMode::Ntc;
}

// Takes one sample and returns the status change for the caller to write once the lock is gone, or
// nothing. The lock is held through the settling sleep, so the model cannot switch the pull-up in
// the middle of a sample. Each way out calls advance, or the same channel would be sampled again.
std::optional<json> adc_step(DriverData& d) {
    std::lock_guard lock(d.mutex);
    const unsigned i = d.next_channel;
    auto advance = [&] { d.next_channel = (d.next_channel + 1) % kChannels; };
    const bool ntc = d.adc_mode[i] == AdcMode::Ntc;
    if (ntc) {
        (void)d.pull_ups[i]->set(true);
        std::this_thread::sleep_for(2ms);
    }
    if (!d.adc_enabled[i]) {
        advance();
        return std::nullopt;
    }
    auto text = read_file(d.value_paths[i]);
    auto raw = text ? parse_raw(*text) : std::nullopt;
    if (!raw) {
        // A file that fails for good must neither hold the round-robin nor leave
        // the thermistor excited.
        if (ntc) (void)d.pull_ups[i]->set(false);
        advance();
        return std::nullopt;
    }
    const double value = adc_value(*raw, d.adc_mode[i], d.multiplier[i], d.offset[i], d.beta[i]);
    std::optional<json> out;
    // Compared with the last reported value, so slow drift adds up: with threshold 0.5 and 10.0
    // reported, 10.3 is silent and 10.6 is sent. A difference equal to the threshold is silent.
    // NaN fails the comparison and is not reported. An infinite value is sent as null, once, since
    // infinity minus infinity is NaN.
    if (std::fabs(d.last_adc[i] - value) > d.threshold[i]) {
        d.last_adc[i] = value;
        out = json{{fmt::format("adc{}", i + 1), std::isfinite(value) ? json(value) : json()}};
    }
    if (ntc) (void)d.pull_ups[i]->set(false);
    advance();
    return out;
}

}  // namespace tavik::gpio

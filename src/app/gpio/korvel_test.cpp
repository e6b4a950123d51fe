// The Korvel card's real start-up and threads on the scripted chip, with the
// model library running and a fake industrial-I/O tree under the test's root.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <statra/store.hpp>

#include "device_env/device_env_production.hpp"
#include "common/sys_path.hpp"
#include "gpio/adc.hpp"
#include "gpio/cdev_backend.hpp"
#include "gpio_fake/fake_gpio.hpp"
#include "gpio/korvel.hpp"
#include "gpio_fake/standin_kernel.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

namespace tavik::gpio {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const test_support::TempDir kRootDir("korvel-test");
const std::string kRoot = [] {
    ::setenv("TAVIK_ROOT", kRootDir.path().c_str(), 1);
    return kRootDir.path();
}();

constexpr const char* A = "b0004040.nuc980-gpio";
constexpr const char* B = "b0004100.nuc980-gpio";
constexpr const char* C = "b0004140.nuc980-gpio";
constexpr const char* SR = "74hc595";

struct Pin {
    const char* chip;
    unsigned offset;
};
constexpr Pin kIn[8] = {{A, 6}, {A, 4}, {A, 7}, {A, 5}, {C, 1}, {C, 0}, {C, 2}, {C, 3}};
constexpr Pin kOut[8] = {{B, 12}, {B, 10}, {C, 5}, {C, 6}, {C, 9}, {C, 7}, {C, 8}, {C, 10}};
constexpr Pin kRelay = {C, 4};

const std::string kIio = kRoot + "/sys/bus/iio/devices";

void write_text(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

json get(const std::string& path) {
    auto v = statra::store_get(path);
    return v ? *v : json("absent");
}

bool model_reaches(const std::string& path, const json& want, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (statra::same_value(get(path), want)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Waits (bounded) until the card's threads have made `passes` more passes. The
// ADC thread samples one channel a pass, so kChannels passes of a card whose
// inputs are idle cover at least one whole round.
bool passes_made(const Korvel& card, std::uint64_t passes, std::chrono::milliseconds limit = 10s) {
    const std::uint64_t target = card.wakes() + passes;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (card.wakes() < target) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void rest_set(const std::string& path, json v) {
    ASSERT_TRUE(statra::store_set(path, std::move(v), false, statra::ChangeOrigin::rest()).ok());
}

class Korvel_ : public ::testing::Test {
public:
    static void SetUpTestSuite() { ASSERT_TRUE(statra::start(json::object()).ok()); }

    void SetUp() override {
        ASSERT_TRUE(statra::store_set("", json{{"io", nullptr}}, false, statra::ChangeOrigin::system()).ok());
        fake.clear();
        for (const char* chip : {A, B, C}) fake.add_chip(chip, 32);
        fake.add_chip(SR, 8);
        std::filesystem::remove_all(kIio);
        write_text(kIio + "/iio:device0/name", "other\n");
        write_text(kIio + "/iio:device1/name", "adc108s102\n");
        for (int i = 0; i < 8; ++i) write_text(adc_file(i), "0\n");
        card = std::make_shared<Korvel>(fake, production_device_env(statra::ChangeOrigin::system(), LogSource::Rules));
    }
    void TearDown() override { card.reset(); }  // ends its threads
    static std::string adc_file(int i) { return kIio + "/iio:device1/in_voltage" + std::to_string(i) + "_raw"; }

    Status start(const json& conf) {
        (void)statra::store_set("/io/conf", conf, false, statra::ChangeOrigin::system());
        return gpio_start(card);
    }
    FakeGpio::LineState line(Pin p) { return fake.line(p.chip, p.offset); }

    FakeGpio fake;
    std::shared_ptr<Korvel> card;
};

std::vector<FakeGpio::Edge> frame_edges(int reader, uint64_t value, unsigned bits, uint64_t t0);

TEST_F(Korvel_, NoSettingsDrivesEverythingLow) {
    ASSERT_TRUE(start(json::object()).ok());
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        auto in = line(kIn[i]);
        EXPECT_TRUE(in.requested);
        EXPECT_EQ(in.how, Request::FallingEdges);
        EXPECT_EQ(in.consumer, "tavik-app-events");
        for (auto p : {kOut[i], Pin{SR, static_cast<unsigned>(i)}}) {
            auto out = line(p);
            EXPECT_EQ(out.how, Request::Output);
            EXPECT_EQ(out.consumer, "tavik-app");
            EXPECT_EQ(out.writes, std::vector<bool>{false});
        }
    }
    EXPECT_EQ(line(kRelay).writes, std::vector<bool>{false});
    ASSERT_TRUE(test_support::eventually([&] { return card->wakes() >= 2; })) << "each thread's first pass";
    // Nothing to sample and no edge: each thread made its first pass and slept.
    // Nothing counts time on an idle card, so only real time shows that no
    // timer or stray wake-up ever comes (a full ADC round and several input
    // passes' worth).
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(get("/io/status"), json::object());
    EXPECT_LE(card->wakes(), 2u);
    // An edge wakes the input thread all the same: readers decode on inputs that
    // are not published.
    fake.push_edges(frame_edges(0, 10, 4, 1'000'000'000));
    EXPECT_TRUE(model_reaches("/io/status/wiegand1/key/0/k", "*"));
}

TEST_F(Korvel_, StartStateAndWritesFromTheModel) {
    auto conf = json::parse(R"({
      "io1": {"input": {"enabled": true, "pullUp": true}, "output": {"enabled": true, "defaultOn": true}},
      "io2": {"input": {"enabled": true}, "output": {"enabled": true}},
      "io3": {"input": {"pullUp": true}, "output": {"defaultOn": true}},
      "relay": {"enabled": true, "defaultOn": true}
    })");
    ASSERT_TRUE(start(conf).ok());
    EXPECT_TRUE(line({SR, 0}).level);
    EXPECT_FALSE(line({SR, 1}).level);
    EXPECT_FALSE(line({SR, 2}).level);  // pull-up of a disabled input stays low
    EXPECT_TRUE(line(kOut[0]).level);
    EXPECT_FALSE(line(kOut[2]).level);  // disabled output: taken and driven low
    EXPECT_TRUE(line(kOut[2]).requested);
    EXPECT_TRUE(line(kRelay).level);
    for (const char* key : {"pullUp3", "output3", "pullUp4", "output4"}) EXPECT_EQ(get(std::string("/io/status/") + key), "absent");
    EXPECT_EQ(get("/io/status/pullUp1"), true);
    EXPECT_EQ(get("/io/status/pullUp2"), false);
    EXPECT_EQ(get("/io/status/output1"), true);
    EXPECT_EQ(get("/io/status/output2"), false);
    EXPECT_EQ(get("/io/status/relay"), true);
    // The start values were written before subscribing: no second drive.
    EXPECT_EQ(line(kOut[0]).writes, std::vector<bool>{true});

    rest_set("/io/status/output2", true);
    EXPECT_TRUE(line(kOut[1]).level);
    rest_set("/io/status/output1", false);
    EXPECT_FALSE(line(kOut[0]).level);
    rest_set("/io/status/pullUp1", false);
    EXPECT_FALSE(line({SR, 0}).level);
    rest_set("/io/status/relay", false);
    EXPECT_FALSE(line(kRelay).level);
    // Only a JSON boolean drives a line; an unsubscribed path drives nothing.
    const auto before = line(kOut[1]).writes.size();
    rest_set("/io/status/output2", 0);
    rest_set("/io/status/output2", "false");
    EXPECT_EQ(line(kOut[1]).writes.size(), before);
    EXPECT_TRUE(line(kOut[1]).level);
    rest_set("/io/status/output3", true);
    EXPECT_FALSE(line(kOut[2]).level);
    // Automation writes drive the line the same way.
    ASSERT_TRUE(statra::store_set("/io/status/output1", true, false, statra::ChangeOrigin::automation()).ok());
    EXPECT_TRUE(line(kOut[0]).level);
}

TEST_F(Korvel_, StartFailures) {
    struct Case {
        const char* name;
        std::function<void(Korvel_&)> arrange;
        const char* error;
    } cases[] = {
        {"no chip", [](Korvel_& t) { t.fake.clear(); }, "[gpio] Failed to find the chip: b0004040.nuc980-gpio"},
        {"no shift register",
         [](Korvel_& t) {
             t.fake.clear();
             for (const char* chip : {A, B, C}) t.fake.add_chip(chip, 32);
         },
         "[gpio] Failed to find the chip: 74hc595"},
        {"busy output", [](Korvel_& t) { t.fake.set_busy(C, 9); }, "Device or resource busy (os error 16)"},
        {"offset out of range",
         [](Korvel_& t) {
             t.fake.clear();
             for (const char* chip : {A, B, C}) t.fake.add_chip(chip, 32);
             t.fake.add_chip(SR, 4);
         },
         "Invalid argument (os error 22)"},
        {"failed pull-up write", [](Korvel_& t) { t.fake.set_fail_io(SR, 5, true); }, "Input/output error (os error 5)"},
        {"no ADC", [](Korvel_&) { std::filesystem::remove_all(kIio + "/iio:device1"); },
         "[gpio] Failed to find ADC chip (adc108s102) from path /sys/bus/iio/devices/*"},
        {"event slot filled", [](Korvel_& t) { (void)t.card->store_events(std::make_shared<EventHandles>()); },
         "[gpio] Event Handles has already been initialized"},
        {"driver slot filled", [](Korvel_& t) { (void)t.card->store_driver(std::make_shared<DriverData>()); },
         "[gpio] Driver data has already been initialized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        auto r = start(json::parse(R"({"io1": {"output": {"enabled": true, "defaultOn": true}}})"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(card->threads_running());
        // Every line taken so far is given back, except those of a slot already stored.
        if (std::string_view(c.name) != "driver slot filled") {
            EXPECT_FALSE(line(kIn[0]).requested);
        }
        EXPECT_FALSE(line(kOut[0]).requested);
    }
    // A failure to drive an output or the relay is not one.
    TearDown();
    SetUp();
    fake.set_fail_io(C, 9, true);
    fake.set_fail_io(C, 4, true);
    EXPECT_TRUE(start(json::object()).ok());
}

// Edges of one reader's D0 (bit 0) and D1 (bit 1) input for a frame value,
// 2 ms apart, each falling edge followed by its rising edge.
std::vector<FakeGpio::Edge> frame_edges(int reader, uint64_t value, unsigned bits, uint64_t t0) {
    std::vector<FakeGpio::Edge> out;
    for (unsigned i = 0; i < bits; ++i) {
        const bool one = (value >> (bits - 1 - i)) & 1u;
        const Pin p = kIn[reader * 2 + (one ? 1 : 0)];
        const uint64_t t = t0 + i * 2'000'000ull;
        out.push_back({p.chip, p.offset, t, false});
        out.push_back({p.chip, p.offset, t + 50'000, true});
    }
    return out;
}

TEST_F(Korvel_, InputLevelsAndWiegandFrames) {
    fake.set_level(kIn[0].chip, kIn[0].offset, true);
    ASSERT_TRUE(start(json::parse(R"({"io1": {"input": {"enabled": true}}, "io6": {"input": {"enabled": true}}})")).ok());
    EXPECT_TRUE(model_reaches("/io/status/input1", true));
    EXPECT_TRUE(model_reaches("/io/status/input6", false));
    fake.set_level(kIn[0].chip, kIn[0].offset, false);
    EXPECT_TRUE(model_reaches("/io/status/input1", false));
    EXPECT_EQ(get("/io/status/input2"), "absent");  // disabled input: no key, its pair still decodes

    // Reader 1: a 26-bit card with facility 1 and card 1. Its D1 edges are queued
    // first, so they are read before older D0 edges.
    auto card_frame = frame_edges(0, (1u << 25) | (1u << 17) | (1u << 1), 26, 1'000'000'000);
    fake.push_edges(card_frame);
    ASSERT_TRUE(model_reaches("/io/status/wiegand1/card/0/cn", 1u));
    EXPECT_EQ(get("/io/status/wiegand1/card/0/fc"), 1u);
    EXPECT_TRUE(get("/io/status/wiegand1/card/0/t").is_number_unsigned());

    // Readers 2 and 4 at once: a keypad "*" and an 8-bit "1"; reader 3 a 26-bit
    // frame with a bad leading parity bit, reader 1 three stray bits.
    std::vector<FakeGpio::Edge> batch = frame_edges(1, 10, 4, 2'000'000'000);
    for (auto& e : frame_edges(3, 0xE1, 8, 2'000'500'000)) batch.push_back(e);
    for (auto& e : frame_edges(2, (1u << 17) | (1u << 1), 26, 2'000'200'000)) batch.push_back(e);
    for (auto& e : frame_edges(0, 0b101, 3, 2'000'300'000)) batch.push_back(e);
    fake.push_edges(batch);
    ASSERT_TRUE(model_reaches("/io/status/wiegand2/key/0/k", "*"));
    ASSERT_TRUE(model_reaches("/io/status/wiegand4/key/0/k", "1"));
    EXPECT_EQ(get("/io/status/wiegand3"), "absent");
    EXPECT_EQ(get("/io/status/wiegand1/card/0/cn"), 1u);
    EXPECT_EQ(get("/io/status/wiegand1/key"), "absent");

    // A key press replaces only "key"; the card stays.
    fake.push_edges(frame_edges(0, 11, 4, 3'000'000'000));
    ASSERT_TRUE(model_reaches("/io/status/wiegand1/key/0/k", "#"));
    EXPECT_EQ(get("/io/status/wiegand1/card/0/cn"), 1u);
}

// The whole card on the character-device backend against a stand-in kernel:
// every line taken by its request, a level read and an output driven by the
// value calls, and a card read decoded from 16-byte records written into the
// event lines' descriptors, through the backend's own wait.
TEST_F(Korvel_, RunsOnTheCharacterDeviceInterface) {
    test::StandInKernel kernel;
    const std::string dev = sys_path("/dev");
    kernel.add_chip(dev, "gpiochip0", A, 32);
    kernel.add_chip(dev, "gpiochip1", B, 32);
    kernel.add_chip(dev, "gpiochip2", C, 32);
    kernel.add_chip(dev, "gpiochip3", SR, 8);
    auto backend = cdev_backend(kernel);
    auto cdev_card =
        std::make_shared<Korvel>(*backend, production_device_env(statra::ChangeOrigin::system(), LogSource::Rules));
    (void)statra::store_set("/io/conf", json::parse(R"({"io1": {"input": {"enabled": true}, "output": {"enabled": true}}})"),
                            false, statra::ChangeOrigin::system());
    ASSERT_TRUE(gpio_start(cdev_card).ok());

    size_t events = 0, handles = 0;
    for (const auto& call : kernel.calls()) {
        events += call.request == test::kLineEvent;
        handles += call.request == test::kLineHandle;
    }
    EXPECT_EQ(events, 8u) << "the inputs";
    EXPECT_EQ(handles, 17u) << "pull-ups, outputs and the relay";
    for (Pin p : kIn) EXPECT_GE(kernel.write_end(p.chip, p.offset), 0) << p.chip << " " << p.offset;

    kernel.set_level(kIn[0].chip, kIn[0].offset, true);
    EXPECT_TRUE(model_reaches("/io/status/input1", true));
    rest_set("/io/status/output1", true);
    EXPECT_EQ(kernel.level(kOut[0].chip, kOut[0].offset), true);

    for (const auto& e : frame_edges(0, (1u << 25) | (1u << 17) | (1u << 1), 26, 1'000'000'000)) {
        const auto r = test::record(e.timestamp_ns, e.rising ? 1 : 2);
        ASSERT_EQ(::write(kernel.write_end(e.label, e.offset), r.data(), r.size()), 16);
    }
    ASSERT_TRUE(model_reaches("/io/status/wiegand1/card/0/cn", 1u));
    EXPECT_EQ(get("/io/status/wiegand1/card/0/fc"), 1u);
    cdev_card.reset();  // ends its threads before the kernel goes
}

TEST_F(Korvel_, NoisyLineCannotHoldBackTheLevels) {
    ASSERT_TRUE(start(json::parse(R"({"io1": {"input": {"enabled": true}}})")).ok());
    ASSERT_TRUE(model_reaches("/io/status/input1", false));
    // Input 5 toggles every millisecond for 3 s: one capture would never see 25 ms
    // of quiet.
    std::atomic<bool> done{false};
    std::atomic<int> pushed{0};
    std::thread noise([&] {
        uint64_t t = 0;
        for (int i = 0; i < 3000 && !done; ++i) {
            fake.push_edges({{kIn[4].chip, kIn[4].offset, t += 1'000'000, false}});
            ++pushed;
            std::this_thread::sleep_for(1ms);
        }
    });
    // The level changes while the input thread is busy with the noise.
    EXPECT_TRUE(test_support::eventually([&] { return pushed >= 50; })) << "the noise under way";
    fake.set_level(kIn[0].chip, kIn[0].offset, true);
    EXPECT_TRUE(model_reaches("/io/status/input1", true, 2500ms));
    done = true;
    noise.join();
}

TEST_F(Korvel_, AnalogueChannels) {
    const double raw_5v = 5.0 / kVoltsPerCount;
    write_text(adc_file(0), "1000\n");
    write_text(adc_file(1), std::to_string(raw_5v) + "\n");
    write_text(adc_file(3), "0\n");
    std::filesystem::remove(adc_file(4));
    write_text(adc_file(5), "abc\n");
    write_text(adc_file(6), "1000\n");
    auto conf = json::parse(R"({
      "io1": {"adc": {"enabled": true}},
      "io2": {"adc": {"enabled": true, "mode": "ntc"}},
      "io3": {"adc": {"mode": "ntc"}},
      "io4": {"adc": {"enabled": true}},
      "io5": {"adc": {"enabled": true, "mode": "ntc"}},
      "io6": {"adc": {"enabled": true}},
      "io7": {"adc": {"enabled": true}}
    })");
    ASSERT_TRUE(start(conf).ok());
    ASSERT_TRUE(model_reaches("/io/status/adc1", 1000 * kVoltsPerCount));
    ASSERT_TRUE(model_reaches("/io/status/adc7", 1000 * kVoltsPerCount));
    // A value that is not finite is published as null, which the model's merge
    // turns into removing the key.
    write_text(adc_file(6), "inf\n");
    EXPECT_TRUE(model_reaches("/io/status/adc7", "absent"));
    EXPECT_NEAR(get("/io/status/adc2").get<double>(), 25.0, 1e-6);
    ASSERT_TRUE(passes_made(*card, 2 * kChannels));  // two more rounds
    EXPECT_EQ(get("/io/status/adc4"), "absent");  // steady 0 V never moves past the threshold
    EXPECT_EQ(get("/io/status/adc5"), "absent");
    EXPECT_EQ(get("/io/status/adc6"), "absent");
    // NTC excitation: on for each sample, off after it; a disabled NTC channel is
    // left on; a channel whose file fails is switched off all the same. Seen
    // between samples (a look may fall inside one), after the rounds that make
    // five switchings, which a loaded machine may need longer for.
    const auto between_samples = [&](Pin p) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        auto state = line(p);
        while ((state.writes.size() < 5 || state.level) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
            state = line(p);
        }
        return state;
    };
    const auto ntc = between_samples({SR, 1});
    EXPECT_FALSE(ntc.level);
    EXPECT_GE(ntc.writes.size(), 5u);
    EXPECT_TRUE(line({SR, 2}).level);
    auto w5 = between_samples({SR, 4}).writes;
    ASSERT_GE(w5.size(), 5u);
    EXPECT_FALSE(w5.back());
    EXPECT_TRUE(w5[w5.size() - 2]);
    // A later change within the threshold is not published; beyond it, it is.
    write_text(adc_file(0), "1003\n");
    ASSERT_TRUE(passes_made(*card, 2 * kChannels));  // a sample begun before the write may read the old value
    EXPECT_TRUE(statra::same_value(get("/io/status/adc1"), 1000 * kVoltsPerCount));
    write_text(adc_file(0), "2000\n");
    EXPECT_TRUE(model_reaches("/io/status/adc1", 2000 * kVoltsPerCount));
}

TEST(AdcStep, EqualToThresholdIsNotPublished) {
    FakeGpio fake;  // outlives the lines it lent
    DriverData d;
    fake.add_chip(SR, 8);
    for (unsigned i = 0; i < 8; ++i) d.pull_ups[i] = (*fake.open_line(SR, i))->request(Request::Output, "t").value();
    write_text(kRoot + "/adcstep/v", "1000");
    d.value_paths[0] = kRoot + "/adcstep/v";
    d.adc_enabled[0] = true;
    d.multiplier[0] = 1;
    d.threshold[0] = 1000 * kVoltsPerCount;
    EXPECT_FALSE(adc_step(d));
    EXPECT_EQ(d.next_channel, 1u);
    d.next_channel = 0;
    d.threshold[0] = 0.5;
    auto status = adc_step(d);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dump(), json({{"adc1", 1000 * kVoltsPerCount}}).dump());
    // Seven disabled channels later, the round comes back to channel 1.
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(adc_step(d));
    EXPECT_EQ(d.next_channel, 0u);
}

}  // namespace
}  // namespace tavik::gpio

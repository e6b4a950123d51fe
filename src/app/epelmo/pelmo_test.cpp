// The Pelmo card's real start-up and input thread on the scripted chip.
#include <gtest/gtest.h>

#include <statra/store.hpp>

#include "device_env/device_env_production.hpp"
#include "epelmo/pelmo.hpp"
#include "gpio_fake/fake_gpio.hpp"
#include "test_support/eventually.hpp"

namespace tavik::pelmo {
namespace {

using gpio::FakeGpio;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* A = "b0004040.nuc980-gpio";
constexpr const char* B = "b0004100.nuc980-gpio";
constexpr const char* C = "b0004140.nuc980-gpio";
struct Pin {
    const char* chip;
    unsigned offset;
};
constexpr Pin kIn[3] = {{B, 10}, {A, 4}, {A, 5}};
constexpr Pin kFilter[3] = {{A, 6}, {A, 7}, {A, 3}};
constexpr Pin kRelay[3] = {{C, 2}, {C, 3}, {C, 5}};

json get(const std::string& path) {
    auto v = statra::store_get(path);
    return v ? *v : json("absent");
}

bool model_reaches(const std::string& path, const json& want) {
    return test_support::eventually([&] { return statra::same_value(get(path), want); });
}

class Pelmo_ : public ::testing::Test {
public:
    static void SetUpTestSuite() { ASSERT_TRUE(statra::start(json::object()).ok()); }
    void SetUp() override {
        ASSERT_TRUE(statra::store_set("", json{{"pelmo", nullptr}}, false, statra::ChangeOrigin::system()).ok());
        fake.clear();
        for (const char* chip : {A, B, C}) fake.add_chip(chip, 32);
        for (auto p : kIn) fake.set_level(p.chip, p.offset, true);  // inactive
        card = std::make_shared<Pelmo>(fake, production_device_env(statra::ChangeOrigin::system(), LogSource::Rules));
    }
    void TearDown() override { card.reset(); }  // ends its thread
    Status start(const json& conf) {
        (void)statra::store_set("/pelmo/conf", conf, false, statra::ChangeOrigin::system());
        return pelmo_start(card);
    }
    FakeGpio::LineState line(Pin p) { return fake.line(p.chip, p.offset); }

    FakeGpio fake;
    std::shared_ptr<Pelmo> card;
};

TEST_F(Pelmo_, EmptySettings) {
    ASSERT_TRUE(start(json::object()).ok());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(line(kIn[i]).how, gpio::Request::Input);
        EXPECT_EQ(line(kIn[i]).consumer, "tavik-app");
        EXPECT_EQ(line(kFilter[i]).writes, std::vector<bool>{false});
        EXPECT_EQ(line(kRelay[i]).writes, std::vector<bool>{false});
        EXPECT_EQ(line(kRelay[i]).consumer, "tavik-app");
    }
    EXPECT_TRUE(card->input_running());
    ASSERT_TRUE(test_support::eventually([&] { return card->wakes() >= 1; })) << "the first pass";
    // Nothing counts time on an idle card: only real time shows that no sample
    // time ever comes.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(get("/pelmo/status"), json::object());
    EXPECT_LE(card->wakes(), 1u);  // no input to sample: its first pass, then sleep
}

TEST_F(Pelmo_, StartStateInputsAndWrites) {
    fake.set_level(kIn[0].chip, kIn[0].offset, false);  // active
    auto conf = json::parse(R"({
      "input1": {"enabled": true, "lowPassFilterEnabled": true},
      "input2": {"enabled": true},
      "input3": {"enabled": "true", "lowPassFilterEnabled": true},
      "relay1": {"enabled": true, "defaultOn": true},
      "relay2": {"enabled": 1, "defaultOn": true},
      "relay3": {"enabled": true}
    })");
    ASSERT_TRUE(start(conf).ok());
    EXPECT_TRUE(line(kFilter[0]).level);
    EXPECT_FALSE(line(kFilter[2]).level);  // filter of a disabled input stays low
    EXPECT_TRUE(line(kRelay[0]).level);
    EXPECT_FALSE(line(kRelay[1]).level);
    EXPECT_EQ(get("/pelmo/status/lowPassFilter1"), true);
    EXPECT_EQ(get("/pelmo/status/lowPassFilter2"), false);
    EXPECT_EQ(get("/pelmo/status/lowPassFilter3"), "absent");
    EXPECT_EQ(get("/pelmo/status/relay1"), true);
    EXPECT_EQ(get("/pelmo/status/relay2"), "absent");
    EXPECT_EQ(get("/pelmo/status/relay3"), false);

    // Inputs are active low; the first pass publishes every enabled input.
    EXPECT_TRUE(model_reaches("/pelmo/status/input1", true));
    EXPECT_TRUE(model_reaches("/pelmo/status/input2", false));
    fake.set_level(kIn[1].chip, kIn[1].offset, false);
    EXPECT_TRUE(model_reaches("/pelmo/status/input2", true));
    EXPECT_EQ(get("/pelmo/status/input3"), "absent");

    auto rest = [](const char* path, json v) {
        ASSERT_TRUE(statra::store_set(path, std::move(v), false, statra::ChangeOrigin::rest()).ok());
    };
    rest("/pelmo/status/relay3", true);
    EXPECT_TRUE(line(kRelay[2]).level);
    rest("/pelmo/status/lowPassFilter2", true);
    EXPECT_TRUE(line(kFilter[1]).level);
    rest("/pelmo/status/relay3", "false");
    rest("/pelmo/status/relay3", 0);
    EXPECT_TRUE(line(kRelay[2]).level);
    rest("/pelmo/status/relay2", true);  // not subscribed
    EXPECT_FALSE(line(kRelay[1]).level);
}

TEST_F(Pelmo_, StartFailures) {
    struct Case {
        const char* name;
        std::function<void(Pelmo_&)> arrange;
        const char* error;
    } cases[] = {
        {"no chip B",
         [](Pelmo_& t) {
             t.fake.clear();
             t.fake.add_chip(A, 32);
             t.fake.add_chip(C, 32);
         },
         "Failed to find the chip: b0004100.nuc980-gpio"},
        {"busy relay", [](Pelmo_& t) { t.fake.set_busy(C, 5); }, "Device or resource busy (os error 16)"},
        {"filter write fails", [](Pelmo_& t) { t.fake.set_fail_io(A, 7, true); }, "Input/output error (os error 5)"},
        {"slot filled", [](Pelmo_& t) { (void)t.card->store(std::make_shared<PelmoData>()); },
         "Pelmo data has already been initialized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(*this);
        auto r = start(json::object());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(card->input_running());
        EXPECT_FALSE(line(kFilter[0]).requested);
    }
    SetUp();
    fake.set_fail_io(C, 2, true);  // a relay that cannot be driven is no failure
    EXPECT_TRUE(start(json::object()).ok());
}

TEST(PelmoParse, Index) {
    EXPECT_EQ(*pelmo_parse_index("3"), 3);
    EXPECT_EQ(pelmo_parse_index("4").error(), "Parsed value is not in range");
    EXPECT_EQ(pelmo_parse_index("0").error(), "Parsed value is not in range");
    EXPECT_EQ(pelmo_parse_index("a").error(), "invalid digit found in string");
}

}  // namespace
}  // namespace tavik::pelmo

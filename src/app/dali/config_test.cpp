/*
 * Checks the settings lists, status values, writes and commissioning helpers for gear and input
 * devices against a virtual bus. Each test loads answers into vbus, opens a bus on it, calls one
 * of the dali_ functions and then compares the returned JSON, the frames recorded by the bus or
 * the captured log lines. The first index of vbus.gear and vbus.inputs is the channel minus one,
 * the second the short address. Frames are compared byte for byte, so a change in the order of
 * sending fails here even when the values read stay correct.
 */
#include <gtest/gtest.h>

#include "dali/gear_config.hpp"
#include "dali/input_commission.hpp"
#include "dali/input_config.hpp"
#include "dali/test_support.hpp"

namespace tavik::dali {
namespace {

using nlohmann::json;
using testing::Capture;
using testing::VirtualBus;
using Bytes = std::vector<uint8_t>;

// Keeps the order of the list, so comparing the result checks the sequence of the settings as well
// as their presence.
std::vector<std::string> keys_of(const json& list) {
    std::vector<std::string> keys;
    for (const auto& o : list) keys.push_back(o["key"]);
    return keys;
}

// The pointer refers into list, which must stay alive and unchanged while it is used. A key that
// is absent gives nullptr, so dereference the result only for keys the list is known to hold.
const json* field(const json& list, std::string_view key) {
    for (const auto& o : list)
        if (o["key"] == key) return &o;
    return nullptr;
}

// The settings expected at the start of every gear list, in this order; those of the device type
// follow them.
const std::vector<std::string> common_keys = {"minLevel", "maxLevel", "powerOnLevel", "failureLevel",
                                              "fadeTime", "fadeRate", "physicalMinimum"};

class ConfigTest : public ::testing::Test {
protected:
    // The capture is reached through a static accessor and outlives a single test, so lines left
    // by an earlier test must go before this one compares its log.
    void SetUp() override { Capture::get().clear(); }
    VirtualBus vbus;
    DaliBusCounters counters;
};

TEST_F(ConfigTest, GearFieldListFollowsTheDeviceType) {
    struct Case {
        std::optional<uint8_t> type;  // nothing: the gear does not answer QUERY DEVICE TYPE
        std::vector<std::string> extra;
    };
    // Types 5 and 8 add no settings, so their lists equal that of gear whose type is unknown.
    const Case cases[] = {
        {6, {"dt6FastFadeTime", "dt6DimmingCurve", "dt6Features"}},
        {8, {}},
        {5, {}},
        {std::nullopt, {}},
        {1, {"dt1EmergencyLevel", "dt1FunctionTestInterval", "dt1DurationTestInterval", "dt1TestExecutionTimeout",
             "dt1ProlongTime", "dt1Features", "dt1RatedDuration", "dt1EmergencyMinLevel", "dt1EmergencyMaxLevel"}},
        {2, {"dt2Features"}},
        {3, {"dt3Features"}},
        {4, {"dt4DimmingCurve", "dt4Features"}},
        {7, {"dt7Features", "dt7FailureStatus"}},
    };
    for (const auto& c : cases) {
        // Drops the answers of the previous case. Without this, the case with no type would still
        // report type 5 from the case before it.
        vbus.gear[0][4] = {};
        if (c.type) vbus.gear[0][4].answers[0x99] = *c.type;
        auto bus = vbus.bus(counters);
        auto expected = common_keys;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        // A failing case prints its device type, or -1 for gear that gave none.
        EXPECT_EQ(keys_of(dali_read_gear_config(bus, 1, 4)), expected) << (c.type ? int(*c.type) : -1);
    }
}

TEST_F(ConfigTest, GearConfigValuesAndObjects) {
    auto& gear = vbus.gear[0][9];
    // One answer byte can serve two settings: 0xA5 returns 0x47, whose high half 4 is the fade
    // time and low half 7 the fade rate.
    gear.answers = {{0x99, 1}, {0xA5, 0x47}, {0xA2, 10}, {0xA1, 254}, {0x9A, 1}, {0xFB, 0x0D}, {0xF6, 200}};
    // Query 0xF2 is shared by several settings, and DTR0 picks which one it returns: selector 4
    // gives 30 and selector 5 gives 52.
    gear.selected[{4, 0xF2}] = 30;  // function test interval
    gear.selected[{5, 0xF2}] = 52;
    auto bus = vbus.bus(counters);
    const json list = dali_read_gear_config(bus, 1, 9);

    EXPECT_EQ(*field(list, "minLevel"),
              json({{"key", "minLevel"}, {"name", "Min level"}, {"description", "Lowest brightness. Light will not dim below this."},
                    {"type", "number"}, {"value", 10}, {"min", 1}, {"max", 254}, {"unit", ""}}));
    EXPECT_EQ((*field(list, "fadeTime"))["value"], 4);
    EXPECT_EQ((*field(list, "fadeRate"))["value"], 7);
    EXPECT_EQ((*field(list, "fadeTime"))["options"][0], json({{"value", 0}, {"label", "Extended fade"}}));
    EXPECT_EQ((*field(list, "fadeTime"))["options"].size(), 16u);
    // Position and value differ in this list: entry 14 holds value 15. Look options up by their
    // value, not by index.
    EXPECT_EQ((*field(list, "fadeRate"))["options"][14], json({{"value", 15}, {"label", "2.8 steps/s"}}));
    // The gear has no answer for this query, so the setting stays in the list with a null value.
    EXPECT_TRUE((*field(list, "powerOnLevel"))["value"].is_null());
    EXPECT_EQ((*field(list, "dt1FunctionTestInterval"))["value"], 30);
    EXPECT_EQ((*field(list, "dt1FunctionTestInterval"))["unit"], "days");
    EXPECT_EQ((*field(list, "dt1DurationTestInterval"))["value"], 52);
    EXPECT_EQ((*field(list, "dt1ProlongTime"))["unit"], "\u00d7 0.5 min");
    EXPECT_EQ((*field(list, "dt1EmergencyLevel"))["value"], 200);
    const json& features = *field(list, "dt1Features");
    EXPECT_EQ(features["type"], "bitmask");
    EXPECT_EQ(features["value"], 0x0D);
    EXPECT_EQ(features["bits"].size(), 8u);
    EXPECT_EQ(features["bits"][7], "Re-light in rest mode");
    for (const auto& o : list) {
        // For a type 1 gear these are the settings without a storing command: the measured or
        // rated limits and all bitmasks.
        const bool read_only = o["key"] == "physicalMinimum" || o["type"] == "bitmask" || o["key"] == "dt1RatedDuration" ||
                               o["key"] == "dt1EmergencyMinLevel" || o["key"] == "dt1EmergencyMaxLevel";
        EXPECT_EQ(o.contains("readOnly"), read_only) << o["key"];
        // The key is looked up only when it must exist, because operator[] on a const JSON object
        // may not be used with a missing key.
        if (read_only) {
            EXPECT_EQ(o["readOnly"], true);
        }
    }
}

TEST_F(ConfigTest, SelectorAndEnableDeviceTypeGoBeforeDeviceTypeQueries) {
    vbus.gear[0][2].answers = {{0x99, 1}};
    auto bus = vbus.bus(counters);
    (void)dali_read_gear_config(bus, 1, 2);
    // Only the bytes are kept. Each frame is channel, address byte, opcode and a last byte that is
    // 1 when an answer is expected; address 2 becomes 2 * 2 + 1 = 0x05.
    std::vector<Bytes> frames;
    for (const auto& f : vbus.sent()) frames.push_back(f.data);
    // QUERY DEVICE TYPE, the one fade query, then the common fields without ENABLE DEVICE TYPE.
    ASSERT_GE(frames.size(), 8u);
    // The type has to be known first, since it decides which settings follow. The fade byte is
    // read once, ahead of the list, for both fade settings.
    EXPECT_EQ(frames[0], (Bytes{1, 0x05, 0x99, 1}));
    EXPECT_EQ(frames[1], (Bytes{1, 0x05, 0xA5, 1}));
    EXPECT_EQ(frames[2], (Bytes{1, 0x05, 0xA2, 1}));
    EXPECT_EQ(frames[6], (Bytes{1, 0x05, 0x9A, 1}));
    // dt1EmergencyLevel: enable, query; dt1FunctionTestInterval: DTR0 4, enable, query.
    EXPECT_EQ(frames[7], (Bytes{1, 0xC1, 1, 0}));
    EXPECT_EQ(frames[8], (Bytes{1, 0x05, 0xF6, 1}));
    // DTR0 is loaded before the enable frame because ENABLE DEVICE TYPE applies only to the
    // command right after it; a frame between the enable and the query would cancel it.
    EXPECT_EQ(frames[9], (Bytes{1, 0xA3, 4, 0}));
    EXPECT_EQ(frames[10], (Bytes{1, 0xC1, 1, 0}));
    EXPECT_EQ(frames[11], (Bytes{1, 0x05, 0xF2, 1}));
}

TEST_F(ConfigTest, SilentOrFaultyGearGivesNulls) {
    // The script replaces the reply to every frame with a link timeout, including the reply to the
    // device type query. The list therefore falls back to the common settings.
    vbus.script = [](uint8_t, const std::vector<uint8_t>&) -> std::optional<McuResult> {
        return McuResult(Err{DaliTransportError::timeout()});
    };
    auto bus = vbus.bus(counters);
    const json list = dali_read_gear_config(bus, 2, 63);
    EXPECT_EQ(keys_of(list), common_keys);
    for (const auto& o : list) EXPECT_TRUE(o["value"].is_null()) << o["key"];
}

TEST_F(ConfigTest, DeviceTypeStatusValuesAndFlags) {
    // 0x05 sets bits 0 and 2 of the emergency mode, and 0x80 sets bit 7 of the failure status.
    // Neither gear answers the type query: the caller passes the type itself.
    vbus.gear[0][3].answers = {{0xFA, 0x05}, {0xF1, 200}, {0xFC, 0x80}};
    vbus.gear[0][4].answers = {{0xF1, 0x04}};
    auto bus = vbus.bus(counters);
    auto status = dali_read_dt_status(bus, 1, 3, 1);
    std::map<std::string, json> got(status.begin(), status.end());
    EXPECT_EQ(got["dt1BatteryCharge"], 200);
    // An unanswered status query leaves out the value and its flags, unlike the settings lists,
    // which keep the key with null. count is used because operator[] on the map would insert the
    // key.
    EXPECT_FALSE(got.count("dt1DurationTestResult"));
    EXPECT_FALSE(got.count("dt1EmergencyStatus"));
    EXPECT_EQ(got["dt1EmergencyMode"], 5);
    EXPECT_EQ(got["dt1EmergencyModeRestMode"], true);
    EXPECT_EQ(got["dt1EmergencyModeNormalMode"], false);
    EXPECT_EQ(got["dt1EmergencyModeEmergencyMode"], true);
    for (const char* k : {"ExtendedEmergencyMode", "FunctionTestInProgress", "DurationTestInProgress",
                          "HardwiredInhibitActive", "HardwiredSwitchOn"})
        EXPECT_EQ(got[std::string("dt1EmergencyMode") + k], false) << k;
    EXPECT_EQ(got["dt1FailureStatusDurationTestFailed"], true);
    // The battery charge is a lone value; the mode and the failure status each give one value and
    // eight flags, 19 entries together.
    EXPECT_EQ(status.size(), 1u + 9 + 9);
    // Order: value first, then its flags bit 0 first.
    EXPECT_EQ(status[1].first, "dt1EmergencyMode");
    EXPECT_EQ(status[2].first, "dt1EmergencyModeRestMode");

    // The same code 0xF1 that returned the battery charge for type 1 returns the failure status
    // for type 4, so a reply has meaning only together with the device type.
    auto dimmer = dali_read_dt_status(bus, 1, 4, 4);
    std::vector<std::string> keys;
    for (const auto& [k, v] : dimmer) keys.push_back(k);
    // Seven flags follow the value. A flag's key is the value's key plus the camel-cased bit name,
    // which keeps the hyphen in "Over-current".
    EXPECT_EQ(keys, (std::vector<std::string>{"dt4FailureStatus", "dt4FailureStatusOver-currentShutdown",
                                              "dt4FailureStatusOpenCircuit", "dt4FailureStatusLoadDecrease",
                                              "dt4FailureStatusLoadIncrease", "dt4FailureStatusThermalShutDown",
                                              "dt4FailureStatusThermalOverload",
                                              "dt4FailureStatusReferenceMeasurementFailed"}));
    // The answer 0x04 has only bit 2 set. The value takes entry 0, so bit 2 lands at entry 3 and
    // bit 1 at entry 2.
    EXPECT_EQ(dimmer[3].second, true);  // bit 2: load decrease
    EXPECT_EQ(dimmer[2].second, false);
    // These types have no status entries. Type 7 does have a failure status, but it is part of its
    // settings list.
    for (uint8_t t : {0, 2, 5, 7, 8}) EXPECT_TRUE(dali_read_dt_status(bus, 1, 3, t).empty()) << int(t);
}

TEST_F(ConfigTest, RelayFailureStatusHasOneFlag) {
    auto fields = gear_config_fields(7);
    const GearConfigField* failure = fields.back();
    ASSERT_EQ(failure->key, "dt7FailureStatus");
    std::vector<std::string> named;
    // Unnamed bits hold the unused_bit text to keep later names at their bit position, so they
    // must be skipped when keys are built.
    for (auto b : failure->bits)
        if (b != unused_bit) named.push_back(std::string(failure->key) + camel_case(b));
    EXPECT_EQ(named, std::vector<std::string>{"dt7FailureStatusLoadError"});
}

TEST_F(ConfigTest, WritableGearFieldsCarryTheirSetCommands) {
    // Each pair is the query code followed by the storing command.
    std::map<std::string, std::pair<uint8_t, uint8_t>> expected = {
        {"minLevel", {0xA2, 0x2B}}, {"fadeRate", {0xA5, 0x2F}}, {"dt6FastFadeTime", {0xFD, 0xE4}},
        {"dt6DimmingCurve", {0xEE, 0xE3}}};
    for (const auto* f : gear_config_fields(6)) {
        auto it = expected.find(std::string(f->key));
        // Settings outside the table are passed over; only the four listed ones are pinned to
        // their codes.
        if (it == expected.end()) continue;
        EXPECT_EQ(f->query, it->second.first) << f->key;
        EXPECT_EQ(f->set, it->second.second) << f->key;
        EXPECT_TRUE(f->writable) << f->key;
    }
}

TEST(CamelCase, Words) {
    EXPECT_EQ(camel_case("Function test in progress"), "FunctionTestInProgress");
    // Leading and trailing spaces add nothing, and a tab separates words just as a space does.
    EXPECT_EQ(camel_case("  two\tspaces  "), "TwoSpaces");
    EXPECT_EQ(camel_case("Re-light in rest mode"), "Re-lightInRestMode");
}

TEST_F(ConfigTest, InputInstanceConfigLists) {
    auto& dev = vbus.inputs[0][5];
    // Answers are kept per instance number, so the same query 0x84 gives 3 on instance 0 and 4 on
    // instance 1.
    dev.instance_answers[0] = {{0x84, 3}, {0x8B, 1}, {0x90, 0x7F}, {0x0A, 25}};
    dev.instance_answers[1] = {{0x84, 4}};
    auto bus = vbus.bus(counters);
    const json button = dali_read_instance_config(bus, 1, 5, 0, 1);
    EXPECT_EQ(keys_of(button), (std::vector<std::string>{"eventPriority", "primaryInstanceGroup", "eventScheme",
                                                         "eventFilter", "tShort", "tDouble", "tRepeat", "tStuck"}));
    EXPECT_EQ(button[0]["value"], 3);
    // Instance 0 has no answer for the group query, so the value is null while the setting keeps
    // its place.
    EXPECT_TRUE(button[1]["value"].is_null());
    EXPECT_EQ(button[2]["options"][4], json({{"value", 4}, {"label", "InstanceGroup (group + type)"}}));
    EXPECT_EQ(button[3]["bits"][7], "Button stuck/free");
    // 0x7F has bits 0 to 6 set and bit 7 clear, so every button event but "Button stuck/free" is
    // enabled.
    EXPECT_EQ(button[3]["value"], 0x7F);
    // The value stays in raw steps and the unit carries the factor: 25 steps of 20 ms are 500 ms,
    // and the minimum of 10 is 200 ms.
    EXPECT_EQ(button[4], json({{"key", "tShort"}, {"name", "Short press time"},
                               {"description", "Max hold time for a short press. Hold longer = long press."},
                               {"type", "number"}, {"value", 25}, {"min", 10}, {"max", 255}, {"unit", "\u00d7 20ms"}}));
    for (const auto& o : button) EXPECT_FALSE(o.contains("readOnly"));
    // Address 5 becomes 5 * 2 + 1 = 0x0B; the third byte is the instance, then comes the opcode.
    EXPECT_EQ(vbus.sent()[0].data, (Bytes{1, 0x0B, 0x00, 0x84, 1}));

    // The last argument is the instance type. Type 6 adds nothing to the three settings shared by
    // all the types tested here.
    EXPECT_EQ(keys_of(dali_read_instance_config(bus, 1, 5, 1, 6)),
              (std::vector<std::string>{"eventPriority", "primaryInstanceGroup", "eventScheme"}));
    const json occupancy = dali_read_instance_config(bus, 1, 5, 1, 3);
    EXPECT_EQ(keys_of(occupancy), (std::vector<std::string>{"eventPriority", "primaryInstanceGroup", "eventScheme",
                                                            "eventFilter", "tDeadtime", "tHold", "tReport"}));
    EXPECT_EQ(occupancy[3]["bits"].size(), 5u);
    const json light = dali_read_instance_config(bus, 1, 5, 1, 4);
    EXPECT_EQ(keys_of(light), (std::vector<std::string>{"eventPriority", "primaryInstanceGroup", "eventScheme",
                                                        "eventFilter", "tReport", "tDeadtime", "hysteresis",
                                                        "hysteresisMin"}));
    EXPECT_EQ(light[3]["bits"], json({"Illuminance level event"}));
    // Nothing is set up at channel 2, address 9, so every setting is listed with null.
    const json silent = dali_read_instance_config(bus, 2, 9, 0, 1);
    for (const auto& o : silent) EXPECT_TRUE(o["value"].is_null());
}

TEST_F(ConfigTest, WritingAnInstanceField) {
    struct Case {
        const char* key;
        uint8_t type;
        uint8_t value;
        std::vector<Bytes> frames;
    };
    // A write first loads the data registers through 0x30, 0x31 and 0x32 and then sends the
    // storing command twice. eventFilter fills three registers, so 0x07 goes to DTR0 and zeros to
    // DTR1 and DTR2, which keeps old register contents out of the filter. The other settings load
    // DTR0 alone.
    const Case cases[] = {
        {"eventFilter", 1, 0x07,
         {{1, 0xC1, 0x30, 0x07, 0}, {1, 0xC1, 0x31, 0, 0}, {1, 0xC1, 0x32, 0, 0}, {1, 0x0B, 2, 0x68, 0}, {1, 0x0B, 2, 0x68, 0}}},
        {"tShort", 1, 25, {{1, 0xC1, 0x30, 25, 0}, {1, 0x0B, 2, 0x00, 0}, {1, 0x0B, 2, 0x00, 0}}},
        {"hysteresis", 4, 10, {{1, 0xC1, 0x30, 10, 0}, {1, 0x0B, 2, 0x31, 0}, {1, 0x0B, 2, 0x31, 0}}},
        {"eventScheme", 6, 4, {{1, 0xC1, 0x30, 4, 0}, {1, 0x0B, 2, 0x67, 0}, {1, 0x0B, 2, 0x67, 0}}},
    };
    for (const auto& c : cases) {
        const GearConfigField* f = nullptr;
        for (const auto* candidate : input_config_fields(c.type))
            if (candidate->key == c.key) f = candidate;
        // Stops the test before f is dereferenced when the type has no such setting.
        ASSERT_TRUE(f) << c.key;
        // The bus records frames across cases, so the earlier ones must be dropped before an exact
        // comparison.
        vbus.clear_sent();
        auto bus = vbus.bus(counters);
        ASSERT_TRUE(dali_write_instance_field(bus, 1, 5, 2, f->set, f->registers, c.value)) << c.key;
        std::vector<Bytes> frames;
        for (const auto& s : vbus.sent()) frames.push_back(s.data);
        EXPECT_EQ(frames, c.frames) << c.key;
    }
    // Successful writes of instance settings leave no log lines.
    EXPECT_TRUE(Capture::get().take_lines().empty());

    // The first failing frame ends the write; the second copy needs the first.
    int n = 0;
    // An empty result leaves the reply to the virtual bus. Frame 1 loads DTR0 and passes, while
    // frame 2, the first copy of the command, gets the bus timeout status 2. The script refers to
    // n, so n must live as long as frames are sent.
    vbus.script = [&n](uint8_t, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
        if (++n == 2) return McuResult(McuResponse{0, 0x81, {d[0], 2}});
        return std::nullopt;
    };
    vbus.clear_sent();
    auto bus = vbus.bus(counters);
    auto r = dali_write_instance_field(bus, 1, 5, 2, 0x00, 1, 25);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "DALI timeout");
    // The failed frame counts as sent, but the second copy of the command is never put on the bus.
    EXPECT_EQ(vbus.sent().size(), 2u);
}

TEST_F(ConfigTest, InputQueriesAndSpecials) {
    vbus.inputs[0][5].answers = {{0x30, 0x12}};
    auto bus = vbus.bus(counters);
    auto r = dali_input_query(bus, 1, 5, 0x30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->response, 0x12);
    // A query to the device as a whole carries 0xFE where an instance query has the instance
    // number.
    EXPECT_EQ(vbus.sent()[0].data, (Bytes{1, 0x0B, 0xFE, 0x30, 1}));
    ASSERT_TRUE(dali_input_special_twice(bus, 1, input_initialise, 0x7F));
    ASSERT_TRUE(dali_input_search_addr(bus, 1, 0x12, 0x34, 0x56));
    // The log shows the answer 0x12 in decimal as 18. The doubled command has one heading line and
    // then a TX and RX pair per copy, whereas the search address sends its three bytes once each,
    // in argument order, to 0x05, 0x06 and 0x07.
    EXPECT_EQ(Capture::get().take_lines(),
              (std::vector<std::string>{"[dali-input] TX query: 0B FE 30 (addr=5)\n", "[dali-input] RX: Ok(Response(18))\n",
                                        "[dali-input] special_twice inst=0x01 param=0x7F\n",
                                        "[dali-input] TX: C1 01 7F wait=false\n", "[dali-input] RX: Ok(Ok)\n",
                                        "[dali-input] TX: C1 01 7F wait=false\n", "[dali-input] RX: Ok(Ok)\n",
                                        "[dali-input] TX: C1 05 12 wait=false\n", "[dali-input] RX: Ok(Ok)\n",
                                        "[dali-input] TX: C1 06 34 wait=false\n", "[dali-input] RX: Ok(Ok)\n",
                                        "[dali-input] TX: C1 07 56 wait=false\n", "[dali-input] RX: Ok(Ok)\n"}));
    const auto sent = vbus.sent();
    EXPECT_EQ(sent.back().data, (Bytes{1, 0xC1, 0x07, 0x56, 0}));
    EXPECT_EQ(sent.back().cmd, 0x02);
}

TEST_F(ConfigTest, CompareOutcomes) {
    struct Case {
        const char* name;
        McuResult answer;
        std::optional<CompareAnswer> expected;  // nothing: an error
        std::string line;
    };
    // In the reply data the second byte is the outcome: 0 an answer, with its byte following, 1 no
    // answer, 2 a bus timeout, 3 a collision. A collision counts as yes because several devices
    // answered at once, and silence is a valid no. Only a failed link is an error, so a search
    // cannot mistake it for an empty range.
    const Case cases[] = {
        {"answer", McuResponse{0, 0x81, {1, 0, 0xFF}}, CompareAnswer{true, false}, "[dali-input] COMPARE \u2192 YES (0xFF)\n"},
        {"no answer", McuResponse{0, 0x81, {1, 1}}, CompareAnswer{false, false}, "[dali-input] COMPARE \u2192 no response (Ok)\n"},
        {"bus timeout", McuResponse{0, 0x81, {1, 2}}, CompareAnswer{false, false},
         "[dali-input] COMPARE \u2192 no response (Timeout)\n"},
        {"collision", McuResponse{0, 0x81, {1, 3}}, CompareAnswer{true, true}, "[dali-input] COMPARE \u2192 YES (collision)\n"},
        {"link failure", Err{DaliTransportError::timeout()}, std::nullopt,
         "[dali-input] COMPARE \u2192 error: transport: timeout\n"},
    };
    for (const auto& c : cases) {
        vbus.script = [&c](uint8_t, const std::vector<uint8_t>&) -> std::optional<McuResult> { return c.answer; };
        auto bus = vbus.bus(counters);
        Capture::get().clear();
        auto r = dali_input_compare(bus, 1);
        ASSERT_EQ(r.ok(), c.expected.has_value()) << c.name;
        if (r) {
            EXPECT_EQ(r->yes, c.expected->yes) << c.name;
            EXPECT_EQ(r->collision, c.expected->collision) << c.name;
        }
        // Only the last line states the outcome of the comparison; other lines may come before it.
        EXPECT_EQ(Capture::get().take_lines().back(), c.line) << c.name;
    }
}

TEST_F(ConfigTest, NextFreeInputAddressAndCommissioningStatus) {
    testing::SharedFakeEnv model;
    // Address 3 is stored with a null value to show that an entry counts as taken by being there,
    // whatever it holds.
    for (int a : {0, 1, 3}) model.put("/dali/conf/ch1/input/" + std::to_string(a) + "/instances", a == 3 ? json() : json(2));
    // The search begins at the given address: from 0 it passes 0 and 1 and stops at 2, from 3 it
    // moves on to 4. Channels are searched separately, so channel 2 still starts at 0.
    EXPECT_EQ(dali_next_free_input_address(model.env(), 1, 0), 2);
    EXPECT_EQ(dali_next_free_input_address(model.env(), 1, 3), 4);
    EXPECT_EQ(dali_next_free_input_address(model.env(), 2, 0), 0);
    // 64 is one past the last short address and means that none is free, both for a start beyond
    // the range and for a full channel.
    EXPECT_EQ(dali_next_free_input_address(model.env(), 1, 64), 64);
    for (int a = 0; a < 64; ++a) model.put("/dali/conf/ch2/input/" + std::to_string(a) + "/instances", 1);
    EXPECT_EQ(dali_next_free_input_address(model.env(), 2, 0), 64);

    dali_input_commissioning_status(model.env(), 2, "scanning");
    dali_input_commissioning_status(model.env(), 1, "error", "bus short");
    // Only the two status calls appear here; the entries put into the model above are not counted
    // as writes.
    auto w = model.writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].path, "/dali/status/ch2/commissioning");
    EXPECT_EQ(w[0].value, json({{"state", "scanning"}, {"target", "input"}}));
    EXPECT_FALSE(w[0].force);
    // The error key is present only when a message was passed, as the first write shows by having
    // none.
    EXPECT_EQ(w[1].value, json({{"state", "error"}, {"target", "input"}, {"error", "bus short"}}));
}

}  // namespace
}  // namespace tavik::dali

/*
 * Runs the DALI runtime against a virtual bus, a JSON document as its model and a clock the tests
 * move by hand, then compares the frames sent, the resulting model and the captured output. A test
 * prepares the bus and the settings first, because make() reads the gear lists while it builds the
 * runtime. execute() then carries out one command in the calling thread, and start() and
 * periodic_pass() do the start steps and the timed work. Captured output reaches printed() and
 * logs after take(). Some tests put the runtime on its own thread or check the command queue
 * alone, and the first ones test the parsing functions without a bus.
 */
#include "dali/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dali/test_support.hpp"
#include "test_support/eventually.hpp"

using namespace tavik;
using namespace tavik::dali;
using namespace tavik::dali::testing;
using json = nlohmann::json;

namespace {

// The model as one document with the merge rules of the real one: objects
// merge member by member and a null member deletes its key.
class MergingModel {
public:
    // `env` reading and writing this document as its model.
    DeviceEnv bind(DeviceEnv env) {
        // Gives back a copy of the value at the path, or nullopt as soon as a segment is absent or
        // its parent is no object, so array elements can't be reached by index. Both lambdas keep
        // a pointer to this model, which must therefore outlive every environment bound to it.
        env.get = [this](const std::string& path) -> std::optional<json> {
            const json* at = &doc_;
            for (const auto& seg : split(path)) {
                // The key must be known to exist before the next line, because operator[] on a
                // const json object has undefined behaviour for an absent key.
                if (!at->is_object() || !at->contains(seg)) return std::nullopt;
                at = &(*at)[seg];
            }
            return *at;
        };
        // Finds the parent of the last segment and then either erases the key or merges the value
        // into it. The third argument has no effect here, so tests can't tell from this model
        // which value the runtime passed for it.
        env.set = [this](const std::string& path, json value, bool) {
            ++writes_;
            auto segs = split(path);
            json* at = &doc_;
            // Stops one segment short of the end. Operator[] on a mutable object adds a null for
            // an absent key, and the next turn makes that null an object, so setting "/a/b/c" in
            // an empty document creates a and b. A number or string in the way is replaced by an
            // object too.
            for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
                if (!at->is_object()) *at = json::object();
                at = &(*at)[segs[i]];
            }
            if (!at->is_object()) *at = json::object();
            // Erasing an absent key does nothing, but its parents have been created by the loop
            // above. Tests can thus expect nullopt from at() for a leaf that was reset, whether it
            // had been set before or not.
            if (value.is_null()) {
                at->erase(segs.back());
                return;
            }
            merge((*at)[segs.back()], value);
        };
        return env;
    }
    // An environment with only the model bound.
    DeviceEnv env() { return bind({}); }
    json& doc() { return doc_; }
    std::optional<json> at(const std::string& path) { return env().get(path); }

private:
    // Starts at index 1 to pass over the leading slash. For "/dali/conf" it takes 1 to 5 as
    // "dali", moves to 6, takes the rest as "conf", and ends with i at 11, past the size of 10. An
    // empty path yields no segments: get then returns the whole document, while set needs at least
    // one because it uses back().
    static std::vector<std::string> split(const std::string& path) {
        std::vector<std::string> out;
        std::size_t i = 1;
        while (i <= path.size()) {
            auto j = path.find('/', i);
            if (j == std::string::npos) j = path.size();
            out.push_back(path.substr(i, j - i));
            i = j + 1;
        }
        return out;
    }
    static void merge(json& target, const json& value) {
        // Unless both sides are objects the new value replaces the old one whole. This covers
        // arrays, which are not merged by element, and fresh keys, whose value is still the null
        // that operator[] put there.
        if (!value.is_object() || !target.is_object()) {
            target = value;
            if (target.is_object()) strip(target);
            return;
        }
        // Members of the target that the value doesn't name stay. Writing {"online": true} over
        // {"level": 77} leaves both keys, which is why a test that expects an entry to be replaced
        // also looks for leftovers of the old one.
        for (const auto& [k, v] : value.items()) {
            if (v.is_null())
                target.erase(k);
            else
                merge(target[k], v);
        }
    }
    // Removes null members from an object that is stored whole, so a null can't enter the document
    // just because its parent was new. It goes down into objects but not into arrays, which lets a
    // list such as [null] keep its element.
    static void strip(json& v) {
        for (auto it = v.begin(); it != v.end();) {
            if (it->is_null()) {
                // erase() returns the iterator after the removed member, so the loop must not
                // advance again in this branch; doing so would skip a member or step past the end.
                it = v.erase(it);
            } else {
                if (it->is_object()) strip(*it);
                ++it;
            }
        }
    }
    json doc_ = json::object();
    int writes_ = 0;
};

class Runtime : public ::testing::Test {
protected:
    // Starting at 1000 hours leaves room for times in the past, such as the first due time of a
    // gear, which is set 24 hours before the current time.
    Runtime() { clock = SteadyTime{} + std::chrono::hours(1000); }
    // The capture is one shared object, so output left by an earlier test would otherwise be found
    // by printed() or change what logs.back() returns.
    void SetUp() override { Capture::get().clear(); }

    // A runtime over the virtual bus with line 1 enabled (line 2 as given).
    DaliRuntime& make(bool line2_enabled = false) {
        // Settings written to the model after this call are not in the gear lists built here. The
        // hooks capture the fixture, so what a test changes later in saves, stop_now or
        // real_stop_flag takes effect in the runtime that already exists.
        RuntimeDeps deps;
        deps.bus = vbus.bus(counters);
        // bind() overwrites get and set of the captured environment and leaves its other members
        // as they are, so model access goes to the merging document.
        deps.env = model.bind(captured(fake.env()));
        deps.save = [this]() -> Status {
            ++saves;
            return {};
        };
        // stop_now stops a scan on either line, whatever ch is. The flag kept per line counts just
        // in tests that turn on real_stop_flag, so a stop left there by another test doesn't end
        // scans elsewhere.
        deps.scan_stop_requested = [this](uint8_t ch) {
            return stop_now || (real_stop_flag && dali_scan_stop_flag(ch).load());
        };
        // Clears the flag of the line but not stop_now, so a test that used stop_now has to reset
        // it before its next scan.
        deps.forget_scan_stop = [this](uint8_t ch) {
            if (real_stop_flag) dali_scan_stop_flag(ch).store(false);
        };
        std::vector<DaliChannel> channels;
        channels.push_back({1, true, false, dali_read_gear_list(deps.env, 1, clock)});
        channels.push_back({2, line2_enabled, false, dali_read_gear_list(deps.env, 2, clock)});
        // emplace() destroys the runtime of an earlier make() first. References returned by that
        // earlier call are dangling from here on, so a test that calls make() again must go on
        // with the new reference.
        runtime.emplace(std::move(channels), std::move(deps));
        return *runtime;
    }
    // Counts forward frames of 16 bits by their two data bytes, which follow the line number in
    // data[0]. The line is not compared, so a count covers both lines. A command that has to be
    // sent twice counts as 2.
    int count_frames(uint8_t first, std::optional<uint8_t> second = std::nullopt) {
        int n = 0;
        for (const auto& f : vbus.sent())
            if (f.cmd == link_frame_forward16 && f.data[1] == first && (!second || f.data[2] == *second)) ++n;
        return n;
    }
    // Compares whole lines including the newline, and looks at those already fetched by take();
    // output still in the capture is not seen.
    bool printed(const std::string& line) {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    // Appends, so lines and logs hold everything since the test began unless the test clears them.
    // Tests that look at logs.back() call this directly after the command whose message they
    // expect.
    void take() {
        auto l = Capture::get().take_lines();
        lines.insert(lines.end(), l.begin(), l.end());
        auto g = Capture::get().take_logs();
        logs.insert(logs.end(), g.begin(), g.end());
    }

    VirtualBus vbus;
    DaliBusCounters counters;
    MergingModel model;
    // Declared before the clock reference below, which is bound to a member of it when the fixture
    // is constructed.
    FakeDeviceEnv fake;
    // The runtime's steady clock: the tests move it, and so do its pauses.
    SteadyTime& clock = fake.clock;
    int saves = 0;
    bool stop_now = false;
    bool real_stop_flag = false;  // the lines' own stop requests count too
    // Members are destroyed in reverse order, so the runtime goes before the bus, the model and
    // the counters that its hooks refer to. Moving this declaration above them would leave it with
    // dangling references while it is torn down.
    std::optional<DaliRuntime> runtime;
    std::vector<std::string> lines;
    std::vector<std::string> logs;
};

}  // namespace

TEST(DaliCallbacks, WrittenValuesBecomeCommands) {
    Capture::get().clear();
    struct Case {
        const char* label;
        Leaf leaf;
        // How a value is read depends on the leaf. A level keeps its low 8 bits, so 300 (0x12C)
        // becomes 0x2C, or 44, while an address or a scene out of range is refused. The readGroups
        // trigger needs the boolean true; the number 1 does not fire it.
        json value;
        // Passed on as the last argument of dali_command_for(). Its effect differs by leaf: with
        // it set a level of 100 gives no command, while "gearScanNew" and the instance number 31
        // still do.
        bool own;
        // The position of the expected type among the alternatives of DaliCommand, or nullopt when
        // no command may result. Adding or moving an alternative shifts these numbers and the rows
        // have to follow.
        std::optional<std::size_t> tag;
        // Looks into the command where the type alone says too little; nullptr leaves that out.
        // Note the scan modes: 0xFF stands for new devices in a gear scan but for all of them in
        // an input scan, where new ones are 0x7F.
        std::function<bool(const DaliCommand&)> check;
    } cases[] = {
        {"level low 8 bits", Leaf::GearLevel, 300, false, 19,
         [](const DaliCommand& c) { return std::get<queued::GearLevel>(c).level == 44; }},
        {"level true", Leaf::GearLevel, true, false, std::nullopt, nullptr},
        {"own level write", Leaf::GearLevel, 100, true, std::nullopt, nullptr},
        {"command name", Leaf::GearCommand, "stepUp", false, 20,
         [](const DaliCommand& c) { return std::get<queued::GearCommand>(c).opcode == 0x03; }},
        {"command decimal text", Leaf::GroupCommand, "+17", false, 22,
         [](const DaliCommand& c) { return std::get<queued::GroupCommand>(c).opcode == 17; }},
        {"command unknown name", Leaf::GearCommand, "dance", false, std::nullopt, nullptr},
        {"identify one address", Leaf::Identify, 5, false, 2,
         [](const DaliCommand& c) { return std::get<queued::Identify>(c).addresses == std::vector<uint8_t>{5}; }},
        {"identify null ends", Leaf::Identify, nullptr, false, 2,
         [](const DaliCommand& c) { return std::get<queued::Identify>(c).addresses.empty(); }},
        {"identify out of range", Leaf::Identify, json::array({3, 70}), false, std::nullopt, nullptr},
        {"blink own reset", Leaf::Blink, json::array(), true, std::nullopt, nullptr},
        {"readGroups false", Leaf::GearReadGroups, false, false, std::nullopt, nullptr},
        {"readGroups true", Leaf::GearReadGroups, true, false, 11, nullptr},
        {"readGroups 1", Leaf::GearReadGroups, 1, false, std::nullopt, nullptr},
        {"scene 16", Leaf::Scene, 16, false, std::nullopt, nullptr},
        {"scene 15", Leaf::Scene, 15, false, 24, nullptr},
        {"setAddress 64", Leaf::GearSetAddress, 64, false, std::nullopt, nullptr},
        {"setAddress 9", Leaf::GearSetAddress, 9, false, 15,
         [](const DaliCommand& c) { return std::get<queued::SetGearAddress>(c).new_address == 9; }},
        {"gearScanNew own write", Leaf::CommissioningCommand, "gearScanNew", true, 0,
         [](const DaliCommand& c) { return std::get<queued::GearScan>(c).mode == 0xFF; }},
        {"inputScanNew", Leaf::CommissioningCommand, "inputScanNew", false, 1,
         [](const DaliCommand& c) { return std::get<queued::InputScan>(c).mode == 0x7F; }},
        {"command reset", Leaf::CommissioningCommand, nullptr, true, std::nullopt, nullptr},
        {"raw16 list", Leaf::Raw16Tx, json::array({0xFF, 0x90, 1}), false, 26, nullptr},
        {"raw16 reset", Leaf::Raw16Tx, nullptr, true, std::nullopt, nullptr},
        {"dtCommand", Leaf::GearDtCommand, "rest", false, 9,
         [](const DaliCommand& c) { return std::get<queued::DtCommand>(c).device_type == 1; }},
        {"instance 32", Leaf::InputReadInstanceConfig, 32, false, std::nullopt, nullptr},
        {"instance 31", Leaf::InputWriteInstanceConfig, 31, true, 18, nullptr},
        {"power text", Leaf::Power, "on", false, std::nullopt, nullptr},
        {"power false", Leaf::Power, false, false, 25,
         [](const DaliCommand& c) { return !std::get<queued::BusPower>(c).on; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = dali_command_for(c.leaf, {1, 4, 1}, c.value, c.own);
        // Fatal on a mismatch, because the lines below dereference got as well as tag and both
        // must hold a value by then.
        ASSERT_EQ(got.has_value(), c.tag.has_value());
        if (!got) continue;
        EXPECT_EQ(got->index(), *c.tag);
        if (c.check) {
            EXPECT_TRUE(c.check(*got));
        }
    }
    auto lines = Capture::get().take_lines();
    // Among all the rows just the address list [3, 70] leaves a printed line. The 70 spoils the
    // whole list, so the 3 is not used either.
    EXPECT_EQ(lines, (std::vector<std::string>{"[dali] ch1 identify: not a list of addresses 0-63, ignored\n"}));
}

// Of the five keys two survive: "7a" and "64" are not addresses from 0 to 63, and the value of "3"
// is no object. The result is ordered by number, although a json object sorts its keys as text and
// would give "12" before "2".
TEST(DaliCallbacks, GearListFromSettings) {
    MergingModel m;
    m.env().set("/dali/conf/ch1/gear",
                 {{"7a", {{"type", 6}}},
                  {"3", 12},
                  {"12", {{"type", 262}, {"poll", {{"level", 0}, {"status", -1}}}}},
                  {"2", {{"type", "LED"}}},
                  {"64", json::object()}},
                 false);
    const SteadyTime now = SteadyTime{} + std::chrono::hours(50);
    auto list = dali_read_gear_list(m.env(), 1, now);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].address, 2);
    EXPECT_FALSE(list[0].type_known);
    // The period used when the entry has no poll settings. A level period of 0, as for address 12
    // below, is kept as zero, while a status period of -1 falls back to 300 seconds.
    EXPECT_EQ(list[0].level_period, std::chrono::seconds(30));
    EXPECT_EQ(list[1].address, 12);
    EXPECT_TRUE(list[1].type_known);
    EXPECT_EQ(list[1].device_type, 6);  // low 8 bits of 262
    EXPECT_EQ(list[1].level_period, std::chrono::seconds(0));
    EXPECT_EQ(list[1].status_period, std::chrono::seconds(300));
    // A first due time a day in the past makes a new gear due at the first periodic pass, instead
    // of one period later.
    EXPECT_EQ(list[1].next_level, now - std::chrono::hours(24));
    EXPECT_TRUE(dali_read_gear_list(m.env(), 2, now).empty());
}

// Fractions are cut off and negatives become 0, so [1, 2.7, -3] gives 1, 2, 0. One element that is
// not a number rejects the whole list, and a number too large for 64 bits is held at UINT64_MAX.
TEST(DaliCallbacks, AddressLists) {
    EXPECT_EQ(dali_address_list(json::array({1, 2.7, -3})), (std::vector<uint8_t>{1, 2, 0}));
    EXPECT_FALSE(dali_address_list(json::array({1, "2"})));
    EXPECT_FALSE(dali_address_list("5"));
    EXPECT_FALSE(dali_address_list(64));
    EXPECT_EQ(dali_value_as_u64(-4.5), 0u);
    EXPECT_EQ(dali_value_as_u64(1e30), UINT64_MAX);
    EXPECT_FALSE(dali_value_as_u64(true));
}

TEST_F(Runtime, GearScanAllAssignsAddressesInRandomOrder) {
    // Three gear without addresses, random addresses out of key order.
    const uint32_t randoms[] = {0x00A000, 0x123456, 0x000010};
    for (int i = 0; i < 3; ++i) {
        // The virtual bus files gear under their short address. Keys from unaddressed_key on stand
        // for gear that have none yet, and programming an address moves the entry to that address.
        auto& g = vbus.gear[0][static_cast<uint8_t>(unaddressed_key + i)];
        g.randoms = {randoms[i]};
        // 0x99 is the query for the device type. The gear with random address 0x123456 answers 6
        // (LED), the other two 0 (fluorescent), and the line after the loop takes the answer away
        // from the one with 0x000010.
        g.answers[0x99] = static_cast<uint8_t>(i == 1 ? 6 : 0);
    }
    vbus.gear[0][static_cast<uint8_t>(unaddressed_key + 2)].answers.erase(0x99);  // no type
    // A record for an address no gear holds. A scan of all gear rebuilds the settings of the line,
    // so it must be gone from the document compared below.
    model.env().set("/dali/conf/ch1/gear/40", {{"type", 6}}, false);
    auto& rt = make();
    rt.execute(queued::GearScan{1, 0x00});
    take();
    // Opening sequence: TERMINATE, DTR0 FF, SET SHORT ADDRESS twice broadcast,
    // INITIALISE 00 twice, RANDOMISE twice.
    auto sent = vbus.sent();
    std::vector<std::pair<uint8_t, uint8_t>> head;
    for (std::size_t i = 0; i < 8; ++i) head.emplace_back(sent[i].data[1], sent[i].data[2]);
    EXPECT_EQ(head, (std::vector<std::pair<uint8_t, uint8_t>>{
                        {0xA1, 0}, {0xA3, 0xFF}, {0xFF, 0x80}, {0xFF, 0x80}, {0xA5, 0}, {0xA5, 0}, {0xA7, 0}, {0xA7, 0}}));
    // Lowest random first: 0x000010 -> 0, 0x00A000 -> 1, 0x123456 -> 2.
    vbus.locked([](VirtualBus& b) {
        EXPECT_EQ(b.gear[0].at(0).random, 0x000010u);
        EXPECT_EQ(b.gear[0].at(1).random, 0x00A000u);
        EXPECT_EQ(b.gear[0].at(2).random, 0x123456u);
        return 0;
    });
    // Names are made from the type name and the address. The gear without a type answer gets no
    // "type" key at all, rather than a 0, which would read as fluorescent.
    EXPECT_EQ(*model.at("/dali/conf/ch1/gear"),
              (json{{"0", {{"name", "Unknown 0"}, {"typeName", "Unknown"}}},
                    {"1", {{"name", "Fluorescent 1"}, {"type", 0}, {"typeName", "Fluorescent"}}},
                    {"2", {{"name", "LED 2"}, {"type", 6}, {"typeName", "LED"}}}}));
    EXPECT_EQ(*model.at("/dali/status/ch1/commissioning"),
              (json{{"state", "done"}, {"target", "gear"}, {"devicesFound", 3}}));
    EXPECT_TRUE(printed("[dali] VERIFY addr=0 \u2192 YES\n"));
    EXPECT_TRUE(printed("[dali] Commissioning complete: 3 devices found\n"));
    EXPECT_EQ(saves, 1);
    // The runtime took over the new list by itself; make() is not called again. The status entry
    // checked next shows that a newly found gear counts as offline until a poll is answered.
    ASSERT_EQ(rt.channel(1).gear.size(), 3u);
    EXPECT_EQ(*model.at("/dali/status/ch1/gear/2"), (json{{"online", false}}));
    EXPECT_EQ(count_frames(0xA1), 2);  // TERMINATE at both ends
}

TEST_F(Runtime, GearScanNewSkipsRecordedAddressesAlsoWithoutType) {
    // Recorded addresses are taken even if no gear there answers, so the first free one is 2. The
    // two new gear get 2 and 3 in the order of their random addresses.
    model.env().set("/dali/conf/ch1/gear", {{"0", {{"type", 6}}}, {"1", {{"type", 0}}}}, false);
    auto& a = vbus.gear[0][static_cast<uint8_t>(unaddressed_key)];
    a.randoms = {0x400000};
    auto& b = vbus.gear[0][static_cast<uint8_t>(unaddressed_key + 1)];
    b.randoms = {0x500000};
    b.answers[0x99] = 8;
    vbus.gear[0][0] = {};  // addressed gear stay out of a "new" scan
    auto& rt = make();
    rt.execute(queued::GearScan{1, 0xFF});
    take();
    // The first new gear has no type; its record still holds address 2.
    EXPECT_EQ(*model.at("/dali/conf/ch1/gear/2"), (json{{"name", "Unknown 2"}, {"typeName", "Unknown"}}));
    EXPECT_EQ(*model.at("/dali/conf/ch1/gear/3"), (json{{"name", "Colour 3"}, {"type", 8}, {"typeName", "Colour"}}));
    // DTR0 with 0xFF is how a scan of all gear prepares to delete the short addresses. A scan for
    // new ones must not send it, or the commissioned gear would lose theirs.
    EXPECT_EQ(count_frames(0xA3, 0xFF), 0);
    // A second scan of a new gear does not hand out 2 again.
    vbus.gear[0][static_cast<uint8_t>(unaddressed_key + 5)].randoms = {0x10};
    rt.execute(queued::GearScan{1, 0xFF});
    EXPECT_TRUE(model.at("/dali/conf/ch1/gear/4"));
    EXPECT_EQ(model.at("/dali/conf/ch1/gear/2")->at("name"), "Unknown 2");
}

TEST_F(Runtime, ClashesReRandomiseFourTimesThenStop) {
    // With one value in each list both gear come up with the same random address after each
    // RANDOMISE, so no search can tell them apart.
    for (int i = 0; i < 2; ++i) vbus.gear[0][static_cast<uint8_t>(unaddressed_key + i)].randoms = {0x777777};
    auto& rt = make();
    rt.execute(queued::GearScan{1, 0x00});
    take();
    for (int k = 1; k <= 4; ++k)
        EXPECT_TRUE(printed(fmt::format("[dali] Clash detected \u2014 re-randomising ({}/5)\n", k))) << k;
    EXPECT_TRUE(printed("[dali] Too many clashes, stopping\n"));
    // Giving up on a clash still ends as "done", unlike a stop or a transport failure. With no
    // gear programmed there is nothing to save.
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/state"), json("done"));
    EXPECT_EQ(count_frames(0xA7), 10);  // five RANDOMISE, each twice
    EXPECT_EQ(saves, 0);
}

TEST_F(Runtime, DeviceAtTopRandomAddressIsProgrammed) {
    // 0xFFFFFF is the upper end of the search range. The binary search has to end on it as a match
    // too, not just on values below it.
    vbus.gear[0][static_cast<uint8_t>(unaddressed_key)].randoms = {0xFFFFFF};
    auto& rt = make();
    rt.execute(queued::GearScan{1, 0x00});
    take();
    EXPECT_TRUE(printed("[dali] Device found at random addr 0xFFFFFF\n"));
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/devicesFound"), json(1));
    EXPECT_TRUE(vbus.locked([](VirtualBus& b) { return b.gear[0].count(0) == 1; }));
}

TEST_F(Runtime, SixtyFourGearWithinTheSearchBound) {
    uint32_t x = 12345;
    for (int i = 0; i < 64; ++i) {
        // A fixed generator in place of real random numbers, so each run tests the same 64
        // addresses. The unsigned multiplication wraps at 32 bits by definition, and the shift
        // leaves the upper 24 bits.
        x = x * 1103515245u + 12345u;
        vbus.gear[0][static_cast<uint8_t>(unaddressed_key + i)].randoms = {(x >> 8) & 0xFFFFFF};
    }
    auto& rt = make();
    // Taken from the real clock, since the runtime's own moves just by its pauses. It goes into
    // the printed figure and into no check, so a slow machine can't fail the test.
    const auto start = std::chrono::steady_clock::now();
    rt.execute(queued::GearScan{1, 0x00});
    const auto took = std::chrono::steady_clock::now() - start;
    take();
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/devicesFound"), json(64));
    const int frames = count_frames(0xA9);
    // Counts the printed results and not the frames, because one COMPARE may take several frames
    // when a collision makes it repeat. The bound of 64 times 26, or 1664, applies to the logical
    // steps.
    const auto compares = std::count_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("[dali] COMPARE \u2192", 0) == 0; });
    // Per device: the 0xFFFFFF probe, at most 24 halvings and the final check.
    EXPECT_LE(compares, 64 * 26);
    std::printf("[figure] 64 gear: %ld COMPAREs (%.1f per device, bound 24 + 2), %d COMPARE frames with collision "
                "retries, %lld us on the virtual bus\n",
                static_cast<long>(compares), static_cast<double>(compares) / 64.0, frames,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
}

TEST_F(Runtime, InputScanRecordsInstancesAndDoesNotDuplicate) {
    auto& d = vbus.inputs[0][static_cast<uint8_t>(unaddressed_key)];
    d.randoms = {0x00BEEF};
    // 0x35 is answered with the number of instances, and 0x80, asked of each instance, with its
    // type. Types 1 and 4 turn into "pushButton" and "lightSensor" in the record expected below.
    d.answers[0x35] = 2;
    d.answers[0x30] = 0;
    d.instance_answers[0][0x80] = 1;
    d.instance_answers[1][0x80] = 4;
    auto& rt = make();
    rt.execute(queued::InputScan{1, 0xFF});
    take();
    const json want = {{"name", "Input 0"},        {"instances", 2},
                       {"instance0Type", 1},       {"instance0TypeName", "pushButton"},
                       {"instance1Type", 4},       {"instance1TypeName", "lightSensor"}};
    EXPECT_EQ(*model.at("/dali/conf/ch1/input"), (json{{"0", want}}));
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/target"), json("input"));
    // Scanning all again finds the same device once, at the same place.
    rt.execute(queued::InputScan{1, 0xFF});
    EXPECT_EQ(*model.at("/dali/conf/ch1/input"), (json{{"0", want}}));
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/devicesFound"), json(1));
}

TEST_F(Runtime, InputScanAllKeepsHeldAddressesAndReplacesRecordsAtTheEnd) {
    // A commissioned sensor at 0 and a new button that the search reaches first.
    auto& old = vbus.inputs[0][0];
    // Higher than the button's 0x050000, so the search meets the button first, at a moment when
    // address 0 has not yet been claimed in this scan. The button must still be given 1.
    old.randoms = {0x600000};
    old.answers = {{0x30, 0}, {0x35, 1}};
    old.instance_answers[0][0x80] = 3;
    auto& fresh = vbus.inputs[0][static_cast<uint8_t>(unaddressed_key)];
    fresh.randoms = {0x050000};
    fresh.answers = {{0x30, 0}, {0x35, 1}};
    fresh.instance_answers[0][0x80] = 1;
    const json commissioned = {{"name", "Hall sensor"},
                               {"instances", 1},
                               {"instance0Type", 3},
                               {"instance0TypeName", "occupancySensor"}};
    model.env().set("/dali/conf/ch1/input", {{"0", commissioned}, {"5", {{"name", "Gone"}, {"instances", 0}}}}, false);
    // Read back from the model instead of reusing the value written, so the comparison after the
    // failed scan includes whatever the merge made of it.
    const json before = *model.at("/dali/conf/ch1/input");
    auto& rt = make();

    // A scan that fails half way leaves the records as they were.
    const std::optional<McuResult> nak = McuResult{Err{DaliTransportError::nak(1)}};
    vbus.script = [&nak](uint8_t c, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
        // Fails one particular frame of the input scan and lets the rest through, so the scan has
        // already searched and programmed by the time it breaks off. The captured nak is a local,
        // and script is reset while it still exists.
        if (c == link_frame_forward24 && d[1] == 0xC1 && d[2] == 0x09) return nak;
        return std::nullopt;
    };
    rt.execute(queued::InputScan{1, 0xFF});
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/state"), json("error"));
    EXPECT_EQ(*model.at("/dali/conf/ch1/input"), before);
    EXPECT_EQ(saves, 0);

    vbus.script = nullptr;
    vbus.locked([](VirtualBus& b) {  // the failed scan programmed the button; start over
        // extract() takes the entry out of the map together with its contents, so its key can be
        // changed. The button gets its unaddressed key back with its random address and answers
        // unchanged; the node is empty if nothing was filed under 1.
        auto node = b.inputs[0].extract(1);
        if (node) {
            node.key() = unaddressed_key;
            b.inputs[0].insert(std::move(node));
        }
        return 0;
    });
    take();
    rt.execute(queued::InputScan{1, 0xFF});
    take();
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/state"), json("done"));
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/devicesFound"), json(2));
    EXPECT_TRUE(printed("[dali-input] Address 0 is held by a device on the line \u2014 skipping\n"));
    EXPECT_TRUE(printed("[dali-input] Kept addr=0 instances=1\n"));
    vbus.locked([](VirtualBus& b) {
        // The sensor still holds 0 and the button got 1. The custom name "Hall sensor" compared
        // below survives as well, because a kept device has its record left as it was.
        EXPECT_EQ(b.inputs[0].at(0).random, 0x600000u);
        EXPECT_EQ(b.inputs[0].at(1).random, 0x050000u);
        return 0;
    });
    // The record of a device the scan did not meet stays: a scan only adds what it finds.
    EXPECT_EQ(*model.at("/dali/conf/ch1/input"),
              (json{{"0", commissioned},
                    {"1", {{"name", "Input 1"}, {"instances", 1}, {"instance0Type", 1}, {"instance0TypeName", "pushButton"}}},
                    {"5", {{"name", "Gone"}, {"instances", 0}}}}));
    EXPECT_EQ(saves, 1);
}

TEST_F(Runtime, InputScanThatFindsNothingKeepsEveryRecord) {
    // Configured devices that do not answer (switched off, or on a line that is
    // down): the model must keep agreeing with the data file, which is not saved.
    json conf = json::object();
    // Fills every address from 0 to 63, so a single record dropped by either kind of scan shows up
    // in the comparison.
    for (int a = 0; a < 64; ++a) conf[std::to_string(a)] = {{"name", fmt::format("Input {}", a)}, {"instances", 1}};
    model.env().set("/dali/conf/ch1/input", conf, false);
    auto& rt = make();
    for (uint8_t mode : {uint8_t{0xFF}, uint8_t{0x7F}}) {
        rt.execute(queued::InputScan{1, mode});
        take();
        EXPECT_TRUE(printed("[dali-input] Scan complete: 0 input devices found\n")) << int(mode);
        EXPECT_EQ(*model.at("/dali/conf/ch1/input"), conf) << int(mode);
    }
    EXPECT_EQ(saves, 0);
}

TEST_F(Runtime, ScansOnALineThatAnswersEveryCompareEndAtTheDeviceBound) {
    // Every COMPARE answered, no VERIFY and no presence query ever answered.
    vbus.script = [](uint8_t c, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
        // The two kinds of scan send COMPARE in different frames: 16 bits with 0xA9 for gear, and
        // 24 bits with 0xC1 and 0x03 for input devices. The same test is used for the stop below.
        const bool compare = (c == link_frame_forward16 && d[1] == 0xA9) ||
                             (c == link_frame_forward24 && d[1] == 0xC1 && d[2] == 0x03);
        if (compare) return McuResult{McuResponse{0, 0x81, dali_result(d[0], 0, 0xFF)}};
        // A result with status 1 and no data byte means that nothing answered, which differs from
        // an answer of 0x00.
        return McuResult{McuResponse{0, 0x81, dali_result(d[0], 1)}};
    };
    auto& rt = make();
    const std::string text =
        "scan ended: more than 64 devices answered the search, more than a line holds \u2014 something on the line "
        "answers every COMPARE";
    for (bool input : {false, true}) {
        // Both kinds of scan run in one test, so the frames and lines of the first are dropped to
        // keep the count of found devices at 64 for each.
        vbus.clear_sent();
        lines.clear();
        if (input)
            rt.execute(queued::InputScan{1, 0xFF});
        else
            rt.execute(queued::GearScan{1, 0x00});
        take();
        EXPECT_EQ(model.at("/dali/status/ch1/commissioning/state"), json("error")) << input;
        EXPECT_EQ(model.at("/dali/status/ch1/commissioning/error"), json(text)) << input;
        const auto found = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Device found at") != std::string::npos;
        });
        EXPECT_EQ(found, 64) << input;
        std::printf("[figure] %s scan, every COMPARE answered, nothing verifies: %zu frames to the MCU\n",
                    input ? "input" : "gear", vbus.sent().size());
    }
    // A scan that ends at the bound must not store the devices it seemed to find.
    EXPECT_EQ(saves, 0);
}

TEST_F(Runtime, StopEndsARunningScanBeforeTheNextCompare) {
    for (bool input : {false, true}) {
        int compares = 0;
        int after_stop = 0;
        vbus.script = [&](uint8_t c, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
            const bool compare = (c == link_frame_forward16 && d[1] == 0xA9) ||
                                 (c == link_frame_forward24 && d[1] == 0xC1 && d[2] == 0x03);
            if (!compare) return std::nullopt;
            // Tested before the tenth COMPARE sets the stop, so that frame itself does not count.
            // One more COMPARE after it, even a retry, would make after_stop nonzero.
            if (stop_now) ++after_stop;
            if (++compares == 10) stop_now = true;  // written while the tenth COMPARE is on the bus
            return McuResult{McuResponse{0, 0x81, dali_result(d[0], 0, 0xFF)}};
        };
        // The first round leaves this true and the runtime's hook doesn't clear it, so without the
        // reset the second scan would end before its tenth COMPARE.
        stop_now = false;
        auto& rt = make();
        if (input)
            rt.execute(queued::InputScan{1, 0xFF});
        else
            rt.execute(queued::GearScan{1, 0x00});
        take();
        EXPECT_EQ(after_stop, 0) << input;
        EXPECT_EQ(model.at("/dali/status/ch1/commissioning/state"), json("error")) << input;
        EXPECT_EQ(model.at("/dali/status/ch1/commissioning/error"), json("scan stopped")) << input;
        EXPECT_FALSE(model.at("/dali/status/ch1/commissioning/command")) << input;
        // Also after a stop the devices must be released from the search mode. For gear TERMINATE
        // is 0xA1 in the first data byte, for input devices it is 0x00 in the second.
        EXPECT_EQ(vbus.sent().back().data[input ? 2 : 1], input ? 0x00 : 0xA1) << input;  // TERMINATE last
    }
}

TEST_F(Runtime, StopFollowedAtOnceByAScanRequestEndsTheRunningScan) {
    // The commissioning leaf as its callback sees it: "stop", then at once a new
    // request, both before the running scan looks at its stop again. The stop
    // ends that scan; the request is served after it, unhindered by the stop.
    for (const char* next : {"gearScanAll", "gearScanNew", "inputScanAll", "inputScanNew"}) {
        SCOPED_TRACE(next);
        // This flag is not part of the fixture, so a value left by another round or test would end
        // the scan before the script gets to act.
        dali_scan_stop_flag(1).store(false);
        int compares = 0;
        int after_stop = 0;
        bool stopped = false;
        vbus.script = [&](uint8_t c, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
            const bool compare = c == link_frame_forward16 && d[1] == 0xA9;
            if (!compare) return std::nullopt;
            if (stopped) ++after_stop;
            if (++compares == 10) {
                // Both notes are made from within the tenth COMPARE, so the scan sees the state
                // after the second one. Were the new request to clear the stop, the running scan
                // would carry on and after_stop would rise.
                dali_note_commissioning_command(1, "stop");
                dali_note_commissioning_command(1, next);
                stopped = true;
            }
            return McuResult{McuResponse{0, 0x81, dali_result(d[0], 0, 0xFF)}};
        };
        auto& rt = make();
        real_stop_flag = true;
        rt.execute(queued::GearScan{1, 0x00});
        EXPECT_EQ(after_stop, 0);
        EXPECT_EQ(model.at("/dali/status/ch1/commissioning/error"), json("scan stopped"));
        // The request that followed the stop runs in full.
        vbus.script = nullptr;
        // Runs with real_stop_flag still on, so it reaches "done" just because the earlier stop is
        // no longer in force.
        rt.execute(queued::GearScan{1, 0x00});
        EXPECT_EQ(model.at("/dali/status/ch1/commissioning/state"), json("done"));
        real_stop_flag = false;
    }
    // A stop written while no scan runs ends none.
    dali_note_commissioning_command(2, "stop");
    auto& rt = make(true);
    real_stop_flag = true;
    rt.execute(queued::InputScan{2, 0xFF});
    EXPECT_EQ(model.at("/dali/status/ch2/commissioning/state"), json("done"));
    real_stop_flag = false;
}

TEST_F(Runtime, DiscoveryAndTypeDiscovery) {
    // Gear 3 has no record, gear 5 has one without a type, and gear 9 has type 7 recorded but
    // answers 4.
    vbus.gear[0][3].answers = {{0x99, 6}, {0xC0, 0}, {0xC1, 0}};
    vbus.gear[0][5].answers = {{0x99, 1}};
    vbus.gear[0][9].answers = {{0x99, 4}};
    model.env().set("/dali/conf/ch1/gear", {{"5", {{"name", "Hall"}}}, {"9", {{"type", 7}}}}, false);
    auto& rt = make();
    rt.execute(queued::GearDiscover{1});
    take();
    // A discovery adds what is lacking and changes nothing else: 3 gets a full record, 5 keeps its
    // name "Hall" and gains the type, and 9 keeps its 7. Hence 2 devices are reported while the
    // channel ends up with 3.
    EXPECT_EQ(*model.at("/dali/conf/ch1/gear"),
              (json{{"3", {{"name", "LED 3"}, {"type", 6}, {"typeName", "LED"}}},
                    {"5", {{"name", "Hall"}, {"type", 1}, {"typeName", "Emergency"}}},
                    {"9", {{"type", 7}}}}));
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/devicesFound"), json(2));
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(rt.channel(1).gear.size(), 3u);
    EXPECT_EQ(model.at("/dali/status/ch1/gear/3/groups"), json::array());
}

TEST_F(Runtime, McuStatusAndCounters) {
    vbus.script = [](uint8_t c, const std::vector<uint8_t>&) -> std::optional<McuResult> {
        if (c != link_frame_status) return std::nullopt;
        // The firmware "1.2" comes from the bytes 1 and 2 in the middle, and the uptime from the
        // last four, 0 0 1 0, read with the high byte first: 0x100, or 256.
        return McuResult{McuResponse{0, link_frame_status_answer, {1, 0, 9, 4, 1, 2, 0, 0, 1, 0}}};
    };
    auto& rt = make();
    rt.start();
    EXPECT_EQ(*model.at("/dali/status/bus/ch1"),
              (json{{"bus", "unknown"}, {"power", true}, {"currentMa", 0}, {"txCount", 0}, {"rxCount", 0},
                    {"collisions", 0}, {"busErrors", 0}, {"timeouts", 0}, {"eventCount", 0}}));
    EXPECT_EQ(model.at("/dali/status/bus/ch2/bus"), json("short"));
    EXPECT_EQ(*model.at("/dali/status/mcu"), (json{{"firmware", "1.2"}, {"uptime", 256}}));
    EXPECT_EQ(model.at("/dali/status/connected"), json(true));
    vbus.script = [](uint8_t c, const std::vector<uint8_t>&) -> std::optional<McuResult> {
        if (c != link_frame_status) return std::nullopt;
        // A well-formed response that is too short for a status. It has to count as a failed query
        // and clear "connected", instead of being read past its end.
        return McuResult{McuResponse{0, link_frame_status_answer, {1, 0, 0, 0}}};
    };
    clock += std::chrono::seconds(15);
    rt.periodic_pass();
    take();
    EXPECT_EQ(model.at("/dali/status/connected"), json(false));
    EXPECT_EQ(logs.back(), "MCU status query failed | unexpected STATUS response: CMD 0x83, len 4");
}

TEST_F(Runtime, PollingTracksOnlineAndSkipsDisabledLines) {
    model.env().set("/dali/conf/ch1/gear", {{"1", {{"poll", {{"level", 10}, {"status", 0}}}}},
                                             {"2", {{"poll", {{"level", 0}, {"status", 0}}}}}},
                     false);
    model.env().set("/dali/conf/ch2/gear", {{"1", json::object()}}, false);
    model.env().set("/dali/conf/ch2/input", {{"3", {{"instances", 1}}}}, false);
    vbus.gear[0][1].answers = {{0xA0, 77}, {0xC0, 0}, {0xC1, 0}};
    auto& rt = make();
    rt.start();
    vbus.clear_sent();
    // Moves the clock and makes a pass for each of the two gear on the line. The steps of 12 s
    // used below exceed the level period of 10 s plus its largest jitter, 11.25 s, so each step
    // brings one poll of gear 1.
    auto pass_for = [&](std::chrono::seconds s) {
        clock += s;
        rt.periodic_pass();
        rt.periodic_pass();  // two gear: one pass each
    };
    pass_for(std::chrono::seconds(0));
    EXPECT_EQ(model.at("/dali/status/ch1/gear/1/level"), json(77));
    EXPECT_EQ(model.at("/dali/status/ch1/gear/1/online"), json(true));
    // From here on the level query of gear 1 goes unanswered, though the gear still answers the
    // group queries.
    vbus.locked([](VirtualBus& b) { return b.gear[0][1].answers.erase(0xA0); });
    take();
    logs.clear();
    pass_for(std::chrono::seconds(12));
    pass_for(std::chrono::seconds(12));
    // Two polls in a row have failed by now, which is not enough; the third one takes the gear
    // offline. A fourth failure follows to show that the change is logged once and not again at
    // each poll.
    EXPECT_EQ(model.at("/dali/status/ch1/gear/1/online"), json(true));
    pass_for(std::chrono::seconds(12));
    EXPECT_EQ(model.at("/dali/status/ch1/gear/1/online"), json(false));
    pass_for(std::chrono::seconds(12));
    take();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Device offline | ch1 addr=1"), 1);
    // Gear 2 (both polls off) and line 2 (disabled) are never asked.
    for (const auto& f : vbus.sent()) {
        EXPECT_NE(f.cmd, link_frame_forward24);
        if (f.cmd != link_frame_forward16) continue;
        // A command to a single gear has twice the address plus 1 in its first byte, so 5 here for
        // gear 2. data[0] holds the line.
        EXPECT_NE(f.data[1], 2 * 2 + 1);
        EXPECT_NE(f.data[0], 2);
    }
    EXPECT_EQ(model.at("/dali/status/ch1/gear/2/online"), json(false));
}

TEST_F(Runtime, NextDueIsTheEarliestPollOrPeriodAndSkipsBusyGear) {
    // The runtime thread sleeps until next_due(): a poll it leaves out would never
    // run, one it counts wrongly would wake the thread for nothing.
    using std::chrono::seconds;
    model.env().set("/dali/conf/ch1/gear", {{"1", {{"poll", {{"level", 10}, {"status", 0}}}}},
                                             {"2", {{"poll", {{"level", 0}, {"status", 0}}}}}},
                     false);
    model.env().set("/dali/conf/ch2/gear", {{"1", {{"poll", {{"level", 1}}}}}}, false);  // line 2 is off
    vbus.gear[0][1].answers = {{0xA0, 77}};
    auto& rt = make();
    rt.start();
    EXPECT_LE(rt.next_due(), clock);  // gear 1 has never been read
    rt.periodic_pass();
    rt.periodic_pass();
    // Gear 1 next within its period and jitter (an eighth of it); the status
    // query comes later, gear 2 and line 2 never.
    EXPECT_GE(rt.next_due(), clock + seconds(10));
    // The period of 10 s and an eighth of it, 1.25 s, make 11.25 s.
    EXPECT_LE(rt.next_due(), clock + std::chrono::milliseconds(11250));
    // Jumps exactly to the due time. A poll has to be carried out at that moment and its next time
    // set later; if it stayed due, a thread sleeping until next_due() would spin.
    clock = rt.next_due();
    rt.periodic_pass();
    rt.periodic_pass();
    EXPECT_GT(rt.next_due(), clock);

    // A blinking gear is not polled: only the blink steps and the periods count.
    rt.execute(queued::Blink{1, {1}});
    EXPECT_LE(rt.next_due(), clock);  // the first toggle is due at once
    rt.periodic_pass();
    // The first toggle went out in the pass above, and the next comes 2 s later. The poll of gear
    // 1 may fall due in the meantime but must not show here.
    EXPECT_EQ(rt.next_due(), clock + seconds(2));
    // An empty list ends the blinking, so gear 1 is polled again and its due time counts once
    // more.
    rt.execute(queued::Blink{1, {}});
    const SteadyTime status_due = rt.next_due();
    EXPECT_GT(status_due, clock);
    EXPECT_LE(status_due, clock + std::chrono::milliseconds(11250));

    // With no gear to poll, the MCU status period is next.
    model.env().set("/dali/conf/ch1/gear", nullptr, false);
    // make() reads the emptied settings and replaces the runtime, so rt must not be used after
    // this.
    auto& idle = make();
    idle.start();
    EXPECT_EQ(idle.next_due(), clock + seconds(15));
}

TEST_F(Runtime, PingEveryTenMinutesOnEnabledLines) {
    auto& rt = make();
    rt.start();
    clock += std::chrono::seconds(599);
    rt.periodic_pass();
    EXPECT_EQ(count_frames(0xAD), 0);
    clock += std::chrono::seconds(1);
    rt.periodic_pass();
    EXPECT_EQ(count_frames(0xAD), 1);
}

TEST_F(Runtime, BlinkAndIdentifyRestoreAndExpire) {
    model.env().set("/dali/conf/ch1/gear", {{"1", json::object()}, {"2", json::object()}}, false);
    vbus.gear[0][1].answers = {{0xA0, 120}};
    vbus.gear[0][2].answers = {};
    auto& rt = make();
    rt.start();
    rt.execute(queued::Blink{1, {1, 2}});
    // Imitates the lamp having been switched to full by the blinking. If the repeated command read
    // the level again, it would save 254 and the lamp would not return to 120 at the end.
    vbus.locked([](VirtualBus& b) { return b.gear[0][1].answers[0xA0] = 254; });
    rt.execute(queued::Blink{1, {1, 2}});  // same list: the saved levels stay
    EXPECT_EQ(rt.state(1).busy, (std::vector<uint8_t>{1, 2}));
    vbus.clear_sent();
    // Gear 2 drops out of the list and is restored at once, while gear 1 goes on blinking with its
    // saved level.
    rt.execute(queued::Blink{1, {1}});
    // Gear 2 had no known level: RECALL MAX LEVEL.
    EXPECT_EQ(count_frames(0x05, 0x05), 1);
    // Leaves gear 1 blinking and gear 2 identifying, so the 5 minutes below run out for both and
    // each has to clean up its own list.
    rt.execute(queued::Identify{1, {2}});
    vbus.clear_sent();
    clock += std::chrono::seconds(300);
    rt.periodic_pass();
    take();
    EXPECT_TRUE(printed("[dali] Identify stopped ch1 (5 min)\n"));
    // A level is sent with twice the address in the first byte, so gear 1 is 2. The value is the
    // one read when the blinking began.
    EXPECT_EQ(count_frames(0x02, 120), 1);  // DAPC of gear 1 back to 120
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/blink"), json::array());
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/identify"), json::array());
    EXPECT_TRUE(rt.state(1).busy.empty());
    rt.execute(queued::Identify{2, {1}});
    take();
    EXPECT_TRUE(printed("[dali] ch2 is off \u2014 nothing to identify\n"));
}

TEST_F(Runtime, GroupsScenesAndAddressChanges) {
    model.env().set("/dali/conf/ch1/gear", {{"4", {{"name", "Desk"}, {"type", 6}}}, {"9", {{"name", "Old"}, {"x", 1}}}},
                     false);
    auto& g = vbus.gear[0][4];
    // The answer to 0xC0 has one bit per group from 0 to 7, so 0b0110 means groups 1 and 2. The
    // model asks for 1, 3 and 20: 1 is already there and costs no frame, 2 goes, 3 comes, and 20
    // is refused.
    g.answers = {{0xC0, 0b0110}, {0xC1, 0}};
    // 255 marks a scene without a level. Just scenes 0 and 5 are stored in the gear at first.
    for (uint8_t n = 0; n < 16; ++n) g.answers[static_cast<uint8_t>(0xB0 + n)] = 255;
    g.answers[0xB0] = 10;
    g.answers[0xB5] = 20;
    auto& rt = make();
    model.env().set("/dali/status/ch1/gear/4/groups", json::array({1, 3, 20}), false);
    rt.execute(queued::WriteGroups{1, 4});
    take();
    // The second byte is 0x70 plus the group to remove it and 0x60 plus the group to add it. Both
    // change the configuration of the gear, which DALI accepts only when the command arrives
    // twice.
    EXPECT_EQ(count_frames(0x09, 0x72), 2);  // REMOVE FROM GROUP 2, twice
    EXPECT_EQ(count_frames(0x09, 0x63), 2);  // ADD TO GROUP 3, twice
    EXPECT_TRUE(printed("[dali] Warning: group 20 out of range 0-15, ignoring\n"));
    EXPECT_EQ(model.at("/dali/status/ch1/gear/4/groups"), json::array({1, 3}));

    // Keys that are no scene from 0 to 15 are dropped. Scene 5 is stored in the gear but not
    // wanted here, so it is removed with 0x50 plus 5, and the model ends up with scene 0 alone.
    model.env().set("/dali/status/ch1/gear/4/scenes", json{{"0", 254}, {"16", 10}, {"x", 5}}, false);
    rt.execute(queued::WriteScenes{1, 4});
    EXPECT_EQ(count_frames(0x09, 0x55), 2);  // REMOVE FROM SCENE 5
    EXPECT_EQ(*model.at("/dali/status/ch1/gear/4/scenes"), (json{{"0", 254}}));
    EXPECT_EQ(model.at("/dali/status/ch1/gear/4/writeScenes"), json(false));

    // One unanswered scene fails the whole read. The model must keep what it had, since a partial
    // list would look as if the other scenes had been removed.
    vbus.locked([](VirtualBus& b) { return b.gear[0][4].answers.erase(0xB7); });
    rt.execute(queued::ReadScenes{1, 4});
    take();
    EXPECT_EQ(logs.back(), "Failed to read scenes | ch1 addr=4: DALI timeout");
    EXPECT_EQ(*model.at("/dali/status/ch1/gear/4/scenes"), (json{{"0", 254}}));

    // A device-type command of another type's table does nothing on the bus.
    model.env().set("/dali/status/ch1/gear/4/dtCommand", "stopTest", false);
    vbus.clear_sent();
    rt.execute(queued::DtCommand{1, 4, 6, "stopTest"});
    EXPECT_TRUE(vbus.sent().empty());
    EXPECT_FALSE(model.at("/dali/status/ch1/gear/4/dtCommand"));

    rt.execute(queued::SetGearAddress{1, 4, 9});
    // The entry of 4 replaces the one at 9 whole. Because the model merges objects, a plain write
    // would have left "x" from the old entry behind.
    EXPECT_EQ(*model.at("/dali/conf/ch1/gear"), (json{{"9", {{"name", "Desk"}, {"type", 6}}}}));
    EXPECT_FALSE(model.at("/dali/status/ch1/gear/4"));
    // The status under 9 starts afresh as offline; the groups and scenes read under 4 are not
    // carried over.
    EXPECT_EQ(*model.at("/dali/status/ch1/gear/9"), (json{{"online", false}}));
    EXPECT_TRUE(vbus.locked([](VirtualBus& b) { return b.gear[0].count(9) == 1 && b.gear[0].count(4) == 0; }));
    ASSERT_EQ(rt.channel(1).gear.size(), 1u);
    EXPECT_EQ(rt.channel(1).gear[0].address, 9);
}

TEST_F(Runtime, DirectCommandsAndBusPower) {
    vbus.script = [](uint8_t c, const std::vector<uint8_t>&) -> std::optional<McuResult> {
        // Refuses the bus power frame alone, so the scene and the level before it are sent as
        // usual.
        if (c == link_frame_bus_power) return McuResult{Err{DaliTransportError::nak(2)}};
        return std::nullopt;
    };
    auto& rt = make();
    model.env().set("/dali/status/ch1/scene", 3, false);
    rt.execute(queued::Scene{1, 3});
    rt.execute(queued::GroupLevel{1, 20, 100});
    rt.execute(queued::BusPower{1, true});
    take();
    EXPECT_EQ(count_frames(0xFF, 0x13), 1);
    // A group is addressed with 0x80 plus twice its number, and 20 is brought down to 15, which
    // gives 0x80 + 30. The scene above is 0x10 plus 3.
    EXPECT_EQ(count_frames(0x80 + 30, 100), 1);  // group clamped to 15
    EXPECT_FALSE(model.at("/dali/status/ch1/scene"));
    // The requested value is in the model although the MCU refused it; the failure shows in the
    // log alone.
    EXPECT_EQ(model.at("/dali/status/bus/ch1/power"), json(true));
    EXPECT_EQ(logs.back(), "Failed to set bus power | ch1: NAK: invalid channel (0x02)");
}

TEST_F(Runtime, ThreadRunsTheStartStepsFirstAndSleepsWhenNothingIsDue) {
    auto& rt = make();
    DaliRuntimeThread thread(rt);
    // Queued before the thread runs: carried out after the start steps.
    ASSERT_EQ(dali_queue_command(thread.poster(), queued::Scene{1, 3}), PushResult::Queued);
    ASSERT_TRUE(thread.start());
    // Waits for the first frame and then asks for exactly one, so a command carried out twice
    // fails as well.
    auto sent_within = [this](uint8_t second) {
        return tavik::test_support::eventually([&] { return count_frames(0xFF, second) != 0; }) &&
               count_frames(0xFF, second) == 1;
    };
    ASSERT_TRUE(sent_within(0x13));
    // The status query belongs to the start steps. Being the first frame of all, it shows that
    // they ran before the scene that was already waiting in the queue.
    EXPECT_EQ(vbus.sent().front().cmd, link_frame_status);
    // The clock stands still and nothing is due for 15 s of it: the thread
    // sleeps until the next command. One that looked again every few
    // milliseconds shows dozens of passes here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(dali_queue_command(thread.poster(), queued::Scene{1, 4}), PushResult::Queued);
    ASSERT_TRUE(sent_within(0x14));
    // Leaves room for the start, the two commands and a few extra wakeups, but not for a thread
    // that keeps polling during the 100 ms.
    EXPECT_LE(thread.passes(), 6u);
}


TEST_F(Runtime, LevelWriteFloodDuringAScanEndsAtTheLastWrite) {
    // The thread is held in a scan while a writer sets one gear's level 300
    // times (more than the queue holds): the lamp must end at the last value.
    std::atomic<bool> scanning{false};
    std::atomic<bool> release{false};
    vbus.script = [&](uint8_t c, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
        // exchange() returns the former value, so just the first COMPARE is held. Later ones in
        // the same scan pass through at once.
        if (c == link_frame_forward16 && d[1] == 0xA9 && !scanning.exchange(true)) {
            // Waits at most 5000 times 2 ms, about 10 s, so a failure elsewhere can't hang the
            // test run.
            for (int i = 0; i < 5000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    };
    auto& rt = make();
    DaliRuntimeThread thread(rt);
    // Has to be declared after the thread: locals are destroyed in reverse order, so the flag is
    // set before the destructor of the thread waits for the held scan.
    struct Release {  // a failed check lets the scan go before the thread is joined
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } release_at_end{release};
    ASSERT_TRUE(thread.start());
    ASSERT_EQ(dali_queue_command(thread.poster(), queued::GearScan{1, 0x00}), PushResult::Queued);
    ASSERT_TRUE(tavik::test_support::eventually([&] { return scanning.load(); }));
    // The count is shared by the whole process, so the test compares it with its value before the
    // flood and not with 0.
    const uint64_t dropped = dali_commands_dropped();
    uint8_t last = 0;
    for (int i = 0; i < 300; ++i) {
        // Stays below 250 and thus clear of 255, which changes no level and is not merged. The
        // last turn gives 299 * 37 = 11063, which leaves 63.
        last = static_cast<uint8_t>((i * 37) % 250);
        ASSERT_EQ(dali_queue_command(thread.poster(), queued::GearLevel{1, 4, last}), PushResult::Queued) << i;
        // Writes to another gear in between are merged among themselves.
        if (i % 100 == 0) {
            // Happens at 0, 100 and 200, so 200 is the value gear 5 must end at.
            ASSERT_EQ(dali_queue_command(thread.poster(), queued::GearLevel{1, 5, static_cast<uint8_t>(i)}), PushResult::Queued);
        }
    }
    EXPECT_EQ(dali_commands_dropped(), dropped);
    release = true;
    auto dapc_to = [this](uint8_t address) {
        std::vector<uint8_t> levels;
        for (const auto& f : vbus.sent())
            if (f.cmd == link_frame_forward16 && f.data[1] == address * 2) levels.push_back(f.data[2]);
        return levels;
    };
    // Waits for gear 5 first: its last write was queued at turn 200, before the final one for gear
    // 4, so the next wait covers what is still to come.
    ASSERT_TRUE(tavik::test_support::eventually([&] { return dapc_to(5).size() == 1; }));
    ASSERT_TRUE(tavik::test_support::eventually([&] { return !dapc_to(4).empty(); }));
    // One frame with the latest level: a burst to one gear costs one write.
    EXPECT_EQ(dapc_to(4), std::vector<uint8_t>{last});
    EXPECT_EQ(dapc_to(5), std::vector<uint8_t>{200});
}

TEST_F(Runtime, CommandArrivingDuringAPassGoesBeforeThePeriodicWork) {
    // Gear 1 is polled; a command that arrives while another one is carried
    // out, with the poll and the MCU status due by then, is served first.
    model.env().set("/dali/conf/ch1/gear", {{"1", {{"poll", {{"level", 10}, {"status", 0}}}}}}, false);
    vbus.gear[0][1].answers = {{0xA0, 77}};
    auto& rt = make();
    DaliRuntimeThread thread(rt);
    const DaliCommandPoster poster = thread.poster();
    // Runs on the runtime thread, so the clock moves on the thread that reads it.
    vbus.script = [&](uint8_t c, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
        if (c == link_frame_forward16 && d[1] == 0xFF && d[2] == 0x13) {
            // 20 s are more than both the 15 s of the MCU status and the 11.25 s a poll can take
            // to fall due, so both are waiting when the new command arrives. That command sends
            // 0x14, which doesn't trigger the script again.
            clock += std::chrono::seconds(20);
            (void)dali_queue_command(poster, queued::Scene{1, 4});
        }
        return std::nullopt;
    };
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(tavik::test_support::eventually([&] { return count_frames(3, 0xA0) == 1; }));  // the first poll of gear 1
    ASSERT_EQ(dali_queue_command(poster, queued::Scene{1, 3}), PushResult::Queued);
    ASSERT_TRUE(tavik::test_support::eventually([&] { return count_frames(0xFF, 0x14) == 1; }));
    const auto sent = vbus.sent();
    // Returns the position of a scene frame within the copied list. The difference of 1 below
    // means that neither a poll nor a status query went out between the two scenes.
    const auto at = [&sent](uint8_t second) {
        return std::find_if(sent.begin(), sent.end(), [second](const SentFrame& f) {
            return f.cmd == link_frame_forward16 && f.data[1] == 0xFF && f.data[2] == second;
        });
    };
    EXPECT_EQ(at(0x14) - at(0x13), 1);
    // The periodic work follows.
    ASSERT_TRUE(tavik::test_support::eventually([&] { return count_frames(3, 0xA0) == 2; }));
}

TEST_F(Runtime, PassesComeOnlyWhenAGearIsDue) {
    // Sixteen gear read every 2 s: the thread, which waits until next_due() and
    // at least the idle sleep between passes, should make about one pass per
    // frame, not one per gear it walks past on the way to the one that is due.
    json gear = json::object();
    for (int a = 0; a < 16; ++a) {
        gear[std::to_string(a)] = {{"poll", {{"level", 2}, {"status", 0}}}};
        vbus.gear[0][static_cast<uint8_t>(a)].answers = {{0xA0, 10}};
    }
    model.env().set("/dali/conf/ch1/gear", gear, false);
    auto& rt = make();
    rt.start();
    vbus.clear_sent();
    const SteadyTime end = clock + std::chrono::seconds(120);
    int passes = 0;
    while (clock < end) {
        // Stands in for the waiting thread. Adding at least the idle sleep also makes the clock
        // advance when next_due() lies in the past, so the loop comes to its end.
        clock = std::max(rt.next_due(), clock + runtime_idle_sleep);
        rt.periodic_pass();
        ++passes;
    }
    int polls = 0;
    for (const auto& f : vbus.sent())
        if (f.cmd == link_frame_forward16 && f.data[2] == 0xA0) ++polls;
    std::printf("[figure] 16 gear at 2 s for 120 s: %d passes, %d level polls\n", passes, polls);
    // With the largest jitter a gear is read every 2.25 s, which makes 853 polls for 16 gear in
    // 120 s. One per gear is taken off for a period cut short by the end, leaving 837.
    EXPECT_GE(polls, 16 * 120 * 8 / 9 / 2 - 16);  // each gear every 2 s plus at most an eighth
    // Besides the polls: the MCU status every 15 s, the counters every 60 s.
    EXPECT_LE(passes, polls + 120 / 15 + 120 / 60 + 1);
}

TEST_F(Runtime, GearDroppingOffMidScanIsSkippedAndItsAddressReused) {
    const uint32_t randoms[] = {0x000010, 0x002000, 0x300000};
    for (int i = 0; i < 3; ++i) vbus.gear[0][static_cast<uint8_t>(unaddressed_key + i)].randoms = {randoms[i]};
    // The first gear found leaves the bus as it is programmed.
    vbus.script = [this](uint8_t c, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
        // Acts on the frame that programs the short address, so the gear has been found but is
        // gone when it is asked to verify. erase() invalidates the iterator, hence the break.
        if (c == link_frame_forward16 && d[1] == 0xB7)
            for (auto it = vbus.gear[0].begin(); it != vbus.gear[0].end(); ++it)
                if (it->second.random == 0x000010) {
                    vbus.gear[0].erase(it);
                    break;
                }
        return std::nullopt;
    };
    auto& rt = make();
    rt.execute(queued::GearScan{1, 0x00});
    take();
    EXPECT_TRUE(printed("[dali] Verify retry 4/5\n"));
    // Four retries follow the first attempt, and the fifth attempt is the last, so this text must
    // not appear.
    EXPECT_FALSE(printed("[dali] Verify retry 5/5\n"));
    EXPECT_TRUE(printed("[dali] Device not responding \u2014 skipping\n"));
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/devicesFound"), json(2));
    // Address 0 was meant for the gear that vanished. It goes to the next one found, so a failed
    // device leaves no gap.
    EXPECT_EQ(vbus.locked([](VirtualBus& b) { return b.gear[0].at(0).random; }), 0x002000u);
    EXPECT_EQ(vbus.locked([](VirtualBus& b) { return b.gear[0].at(1).random; }), 0x300000u);
}

TEST_F(Runtime, VerifyAnsweredWithZeroAndScanErrors) {
    vbus.gear[0][static_cast<uint8_t>(unaddressed_key)].randoms = {0x000500};
    vbus.script = [](uint8_t c, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
        if (c == link_frame_forward16 && d[1] == 0xB9) return McuResult{McuResponse{0, 0x81, dali_result(d[0], 0, 0x00)}};
        return std::nullopt;
    };
    auto& rt = make();
    rt.execute(queued::GearScan{1, 0x00});
    take();
    // Any answer to VERIFY counts as a confirmation, whatever its value. A 0x00 is printed with
    // its value instead of YES, and the gear is still counted.
    EXPECT_TRUE(printed("[dali] VERIFY addr=0 \u2192 response 0x00\n"));
    EXPECT_EQ(model.at("/dali/status/ch1/commissioning/devicesFound"), json(1));

    // A NAK on a search address ends the scan: TERMINATE, "error" with the text, no save.
    vbus.script = [](uint8_t c, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
        if (c == link_frame_forward16 && d[1] == 0xB3) return McuResult{Err{DaliTransportError::nak(1)}};
        return std::nullopt;
    };
    // The first scan saved its gear, so the counter is reset to show that the failing one doesn't.
    saves = 0;
    vbus.clear_sent();
    rt.execute(queued::GearScan{1, 0xFF});
    take();
    EXPECT_EQ(*model.at("/dali/status/ch1/commissioning"),
              (json{{"state", "error"}, {"target", "gear"}, {"devicesFound", 0},
                    {"error", "transport: NAK: unknown command (0x01)"}}));
    EXPECT_TRUE(printed("[dali] Commissioning error: transport: NAK: unknown command (0x01)\n"));
    EXPECT_EQ(vbus.sent().back().data[1], 0xA1);
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(model.at("/dali/status/ch1/commissioning/command"));
}

TEST_F(Runtime, InputPollsAndIdentification) {
    model.env().set("/dali/conf/ch2/input", {{"3", {{"instances", 2}}}, {"4", {{"name", "no instances"}}}}, false);
    vbus.inputs[1][3].answers = {{0x30, 0x41}};
    auto& rt = make(true);
    rt.start();
    ASSERT_EQ(rt.inputs(2).size(), 1u);
    EXPECT_EQ(*model.at("/dali/status/ch2/input/3"), (json{{"online", false}}));
    rt.periodic_pass();
    // The status byte is split into one flag per bit: 0x41 has bits 0 and 6 set, which are
    // inputDeviceError and resetState. The raw byte is kept beside them.
    EXPECT_EQ(*model.at("/dali/status/ch2/input/3"),
              (json{{"online", true}, {"status", 0x41}, {"inputDeviceError", true}, {"quiescentMode", false},
                    {"missingShortAddress", false}, {"applicationActive", false},
                    {"applicationControllerError", false}, {"powerCycleSeen", false}, {"resetState", true}}));
    rt.execute(queued::IdentifyInput{2, {3}});
    EXPECT_EQ(rt.state(2).identify_input, (std::vector<uint8_t>{3}));
    vbus.clear_sent();
    clock += std::chrono::seconds(61);
    rt.periodic_pass();
    // The refresh sends IDENTIFY DEVICE twice; the status poll leaves the device alone.
    int identify = 0, status = 0;
    for (const auto& f : vbus.sent()) {
        if (f.cmd != link_frame_forward24) continue;
        if (f.data == std::vector<uint8_t>{2, 7, 0xFE, 0x00, 0}) ++identify;
        if (f.data[3] == 0x30) ++status;
    }
    EXPECT_EQ(identify, 2);
    EXPECT_EQ(status, 0);
}

TEST_F(Runtime, DeviceInfoGearConfigAndInputAddress) {
    auto& g = vbus.gear[0][6];
    g.answers = {{0x99, 6}};
    int reads = 0;
    vbus.script = [&reads](uint8_t c, const std::vector<uint8_t>& d) -> std::optional<McuResult> {
        // 13 is gear 6 addressed by a command. The first five reads return 0x11 to 0x15 and the
        // sixth none, which cuts the data short in the middle.
        if (c == link_frame_forward16 && d[1] == 13 && d[2] == 0xC5) {
            if (++reads > 5) return McuResult{McuResponse{0, 0x81, dali_result(d[0], 1)}};
            return McuResult{McuResponse{0, 0x81, dali_result(d[0], 0, static_cast<uint8_t>(0x10 + reads))}};
        }
        return std::nullopt;
    };
    auto& rt = make();
    rt.execute(queued::ReadDeviceInfo{1, 6});
    take();
    EXPECT_EQ(reads, 6);  // five answers, the sixth missing ends the reads
    EXPECT_EQ(model.at("/dali/status/ch1/gear/6/readDeviceInfo"), json(false));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("[dali] Device info ch1 addr=6: gtin=", 0) == 0; }));

    // ENABLE DEVICE TYPE goes before device-type items only when the type was answered.
    model.env().set("/dali/status/ch1/gear/6/gearConfig", json::array({{{"key", "dt6DimmingCurve"}, {"value", 1}}}), false);
    // Searches the frames after the first for an ENABLE DEVICE TYPE. It sees everything since the
    // last clear_sent(), so each write has to start from an empty list.
    auto enable_before_write = [&] {
        auto sent = vbus.sent();
        for (std::size_t i = 1; i < sent.size(); ++i)
            if (sent[i].cmd == link_frame_forward16 && sent[i].data[1] == special_enable_device_type) return true;
        return false;
    };
    vbus.clear_sent();
    rt.execute(queued::WriteGearConfig{1, 6});
    EXPECT_TRUE(enable_before_write());
    EXPECT_FALSE(model.at("/dali/status/ch1/gear/6/writeGearConfig"));
    vbus.locked([](VirtualBus& b) { return b.gear[0][6].answers.erase(0x99); });
    // Written again so that both runs start with the same item, and the type answer taken away
    // above is the one difference between them.
    model.env().set("/dali/status/ch1/gear/6/gearConfig", json::array({{{"key", "dt6DimmingCurve"}, {"value", 1}}}), false);
    vbus.clear_sent();
    rt.execute(queued::WriteGearConfig{1, 6});
    EXPECT_FALSE(enable_before_write());

    // Input address change: DTR0, SET SHORT ADDRESS twice, the settings entry moves whole.
    vbus.script = nullptr;
    vbus.inputs[0][2] = {};
    model.env().set("/dali/conf/ch1/input", {{"2", {{"instances", 1}, {"name", "Door"}}}, {"5", {{"old", true}}}}, false);
    rt.execute(queued::SetInputAddress{1, 2, 5});
    // The former entry at 5 had a key "old", which is gone. As with gear, the moved settings
    // replace the target and are not merged into it.
    EXPECT_EQ(*model.at("/dali/conf/ch1/input"), (json{{"5", {{"instances", 1}, {"name", "Door"}}}}));
    EXPECT_TRUE(vbus.locked([](VirtualBus& b) { return b.inputs[0].count(5) == 1; }));
    // Without settings the instance read stops before the bus and keeps its trigger.
    take();
    // The settings of address 2 have just moved to 5, so there is no entry left to tell which
    // instances exist.
    rt.execute(queued::ReadInstanceConfig{1, 2, 0});
    take();
    EXPECT_TRUE(printed("[dali-input] No conf for addr=2\n"));

    // An instance config write takes the well-formed items of known fields,
    // each value's low byte, and the event scheme last.
    model.env().set("/dali/status/ch1/input/5/instanceConfig",
                    json::array({{{"key", "eventScheme"}, {"value", 4}},
                                 {{"key", "eventPriority"}, {"value", 0x103}},
                                 {{"key", "nope"}, {"value", 1}},
                                 {{"key", "eventPriority"}},
                                 {{"key", "eventPriority"}, {"value", -1}},
                                 "junk"}),
                    false);
    vbus.clear_sent();
    rt.execute(queued::WriteInstanceConfig{1, 5, 0});
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& f : vbus.sent())
        if (f.cmd == link_frame_forward24) frames.push_back({f.data[1], f.data[2], f.data[3]});
    // Each value goes to DTR0 and the command that stores it follows twice. The priority comes
    // first with 3, the low byte of 0x103, and the scheme last, although it leads the list in the
    // model. 0x0B is address 5 doubled plus 1.
    const std::vector<std::vector<uint8_t>> expected = {{0xC1, 0x30, 3}, {0x0B, 0, 0x61}, {0x0B, 0, 0x61},
                                                        {0xC1, 0x30, 4}, {0x0B, 0, 0x67}, {0x0B, 0, 0x67}};
    // The config is read back after the write.
    ASSERT_GE(frames.size(), expected.size());
    // Cuts off the frames of the reading back, which this test doesn't compare.
    frames.resize(expected.size());
    EXPECT_EQ(frames, expected);
}

TEST_F(Runtime, RawFramesAreWrittenWithForceAndReset) {
    auto& rt = make();
    rt.execute(queued::Raw16{1, json::array({0xFF, 0x90, 1})});
    // One null stands for a frame that got no answer. The merging model keeps it because nulls are
    // removed from objects alone, not from lists.
    EXPECT_EQ(model.at("/dali/status/ch1/raw16Rx"), json::array({nullptr}));
    EXPECT_FALSE(model.at("/dali/status/ch1/raw16Tx"));
}

namespace {

// Writers never wait for the runtime thread: past the queue's depth a command
// is dropped, logged once per overflow and counted.
TEST(DaliCommandQueueBound, FullQueueDropsReportsOnceAndRecovers) {
    // A queue of the runtime thread's depth whose thread is not running; a
    // pass takes as many commands as there is room for.
    struct Taker final : DeviceHandler<DaliCommand> {
        std::size_t room = 0;
        std::size_t taken = 0;
        // Relies on accepting() having been true, since room is unsigned and would wrap around at
        // 0.
        void on_command(DaliCommand) override {
            ++taken;
            --room;
        }
        bool accepting() override { return room > 0; }
    } taker;
    // Uses taker by reference, so taker is declared first and outlives it. No thread is started:
    // commands are taken just when step() is called.
    DeviceWorker<DaliCommand> worker(taker, {.name = "unused", .capacity = dali_command_queue_depth});
    const DaliCommandPoster queue = worker.poster();
    Capture::get().clear();
    for (std::size_t i = 0; i < dali_command_queue_depth; ++i)
        ASSERT_EQ(dali_queue_command(queue, queued::GearCommand{1, 4, 0x05}), PushResult::Queued);
    const uint64_t dropped = dali_commands_dropped();
    EXPECT_EQ(dali_queue_command(queue, queued::Scene{2, 3}), PushResult::Full);
    // A level write needs a place of its own here, because the queue holds no earlier level for
    // gear 4 that it could replace. Both drops are counted, but the log names just the first one,
    // the scene.
    EXPECT_EQ(dali_queue_command(queue, queued::GearLevel{1, 4, 11}), PushResult::Full);
    EXPECT_EQ(dali_commands_dropped(), dropped + 2);
    EXPECT_EQ(Capture::get().take_logs(),
              (std::vector<std::string>{"Command dropped | ch2 Scene: command queue full"}));

    // Room again: the next command is queued, and a later overflow is reported anew.
    taker.room = 1;
    // Carries out one command and then stops at accepting(), which frees exactly one place. The
    // first of the two commands below takes it and the second overflows again.
    worker.step(false);
    ASSERT_EQ(taker.taken, 1u);
    EXPECT_EQ(dali_queue_command(queue, queued::GearDiscover{1}), PushResult::Queued);
    EXPECT_EQ(dali_queue_command(queue, queued::GearDiscover{1}), PushResult::Full);
    EXPECT_EQ(Capture::get().take_logs(),
              (std::vector<std::string>{"Command dropped | ch1 GearDiscover: command queue full"}));
    // The queue held its depth.
    taker.room = 2 * dali_command_queue_depth;
    // There is room for twice the depth, so what limits the count is the queue itself: one command
    // from the step before and a full queue now.
    worker.step(false);
    EXPECT_EQ(taker.taken, dali_command_queue_depth + 1);
}

}  // namespace

namespace {

TEST(DaliCommandQueueBound, LevelWritesSupersedeOnlyWhatNothingElseStillSees) {
    struct Recorder final : DeviceHandler<DaliCommand> {
        std::vector<std::string> seen;
        void on_command(DaliCommand c) override {
            // The text leaves out the line. Where two lines are involved, the levels in the rows
            // differ so that the entries can still be told apart.
            std::string text(dali_command_kind(c));
            if (auto* g = std::get_if<queued::GearLevel>(&c)) text += fmt::format(" {} {}", g->address, g->level);
            if (auto* g = std::get_if<queued::GroupLevel>(&c)) text += fmt::format(" g{} {}", g->group, g->level);
            if (auto* b = std::get_if<queued::BroadcastLevel>(&c)) text += fmt::format(" all {}", b->level);
            seen.push_back(text);
        }
    };
    // A new level takes the place of an older one for the same target, but moves to the end of the
    // queue. In the second row gear 4 is written 1, then all get 0, then gear 4 gets 50. Were 50
    // put where 1 had been, the broadcast would switch the lamp off afterwards.
    const struct Case {
        const char* label;
        std::vector<DaliCommand> queued;
        std::vector<std::string> served;
    } cases[] = {
        {"a burst to one gear ends at its last value",
         {queued::GearLevel{1, 4, 1}, queued::GearLevel{1, 4, 2}, queued::GearLevel{1, 4, 3}},
         {"GearLevel 4 3"}},
        {"the latest write keeps its place behind other level writes",
         {queued::GearLevel{1, 4, 1}, queued::BroadcastLevel{1, 0}, queued::GroupLevel{1, 2, 9}, queued::GearLevel{1, 4, 50}},
         {"BroadcastLevel all 0", "GroupLevel g2 9", "GearLevel 4 50"}},
        {"lines, groups and the broadcast are targets of their own",
         {queued::GearLevel{1, 4, 1}, queued::GearLevel{2, 4, 2}, queued::GroupLevel{1, 4, 3}, queued::BroadcastLevel{2, 4},
          queued::GroupLevel{1, 4, 5}, queued::BroadcastLevel{2, 6}},
         {"GearLevel 4 1", "GearLevel 4 2", "GroupLevel g4 5", "BroadcastLevel all 6"}},
        {"a step between sees the older level",
         {queued::GearLevel{1, 4, 10}, queued::GearCommand{1, 4, 0x03}, queued::GearLevel{1, 4, 20}, queued::GearLevel{1, 4, 30}},
         {"GearLevel 4 10", "GearCommand", "GearLevel 4 30"}},
        {"DAPC 255 changes nothing and replaces nothing",
         {queued::GearLevel{1, 4, 10}, queued::GearLevel{1, 4, 255}, queued::GearLevel{1, 4, 20}},
         {"GearLevel 4 255", "GearLevel 4 20"}},
    };
    // Two rows show where merging stops. A step between 10 and 20 needs the 10 carried out first,
    // so it stays, while 20 gives way to 30. A 255 neither removes the 10 nor is removed itself,
    // yet the later 20 still replaces the 10 across it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder recorder;
        DeviceWorker<DaliCommand> worker(recorder, {.name = "unused", .capacity = dali_command_queue_depth});
        // Everything is queued before the single step below, so merging depends on the order of
        // the writes and not on timing.
        for (const auto& command : c.queued) ASSERT_EQ(dali_queue_command(worker.poster(), command), PushResult::Queued);
        worker.step(false);
        EXPECT_EQ(recorder.seen, c.served);
    }
}

}  // namespace

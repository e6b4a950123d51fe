// The radio module exchange against a simulated module on a simulated clock,
// and the channel's telegram handling and housekeeping against a model and a
// clock of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <span>

#include "mbus/test_hex.hpp"
#include "serial/fake_line.hpp"
#include "wmbus/channel.hpp"
#include "wmbus/rc1180.hpp"
#include "wmbus/runtime.hpp"

namespace tavik::wmbus {
namespace {

using namespace std::chrono_literals;
using mbus::test::hex;
using nlohmann::json;

// An RC1180 in configuration dialogue behind the fake serial line; time moves
// only when the program waits.
class SimModule {
public:
    explicit SimModule(serial::FakeSerialLine& line) : port(line), fail_reads(line.fail_reads), clock(line.clock) {}

    serial::FakeSerialLine& port;
    std::map<uint8_t, uint8_t> memory{{0x03, 0x0A}, {0x12, 0x01}, {0x3D, 0x02}, {0x3F, 0x00}, {0x05, 0x01},
                                      {0x36, 0x0C}, {0x35, 0x00}, {0x37, 0x01}, {0x61, 'R'},  {0x62, 'C'}};
    bool mute = false;
    bool keep = true;
    int chatty_prompts = 0;  // prompts followed 20 ms later by another byte
    std::vector<std::string> log;
    std::optional<serial::SerialError>& fail_reads;
    Instant& clock;

    void written(std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) take(b);
    }

private:
    void reply(std::initializer_list<uint8_t> bytes, Millis after = 0ms) { port.arrive(bytes, after); }
    void take(uint8_t b) {
        if (mute) return;
        if (arg_for_) {
            const uint8_t c = *arg_for_;
            if (c == 'M') {
                if (b == 0xFF) {
                    log.push_back("M" + pairs_);
                    pairs_.clear();
                    arg_for_.reset();
                    reply({'>'});
                } else if (!pending_address_) {
                    pending_address_ = b;
                } else {
                    pairs_ += fmt(*pending_address_) + "=" + fmt(b) + " ";
                    if (keep) memory[*pending_address_] = b;
                    pending_address_.reset();
                }
                return;
            }
            arg_for_.reset();
            log.push_back(std::string(1, static_cast<char>(c)) + fmt(b));
            if (c == 'Y') reply({memory.count(b) ? memory[b] : uint8_t{0xFF}, '>'});
            else reply({'>'});
            return;
        }
        if (b == 0x00) {
            log.push_back("enter");
            reply({'>'});
            if (chatty_prompts > 0) {
                --chatty_prompts;
                reply({'?'}, 20ms);
            }
        } else if (b == 'Y' || b == 'G' || b == 'I' || b == 'M') {
            arg_for_ = b;
            reply({'>'});
        } else if (b == 'X') {
            log.push_back("X");
        } else if (b == '@' || b == 'R') {
            if (b == '@') log.push_back("reset");
        }
    }
    static std::string fmt(uint8_t b) {
        static constexpr char d[] = "0123456789ABCDEF";
        return {d[b >> 4], d[b & 15]};
    }
    std::optional<uint8_t> arg_for_;
    std::optional<uint8_t> pending_address_;
    std::string pairs_;
};

struct Module {
    SimModule* sim;
    RadioHandle handle;
};
Module make_module() {
    auto line = std::make_unique<serial::FakeSerialLine>();
    line->clock = Instant{};
    auto sim = std::make_shared<SimModule>(*line);
    line->on_write = [sim](std::span<const uint8_t> bytes) { sim->written(bytes); };
    RadioHandle h;
    h.line = std::move(line);
    return {sim.get(), std::move(h)};
}

const RadioMode kT1C1 = *radio_mode_by_name("T1+C1");

TEST(WmbusRadio, ModeNamesAndValues) {
    struct Case {
        const char* configured;
        const char* name;
        int value;
    };
    const Case cases[] = {{"S1", "S1", 0x03}, {"s2", "S2", 0x00}, {"T1", "T1", 0x01},        {"T2", "T2", 0x02},
                          {"c1", "C1", 0x09}, {"C2", "C2", 0x08}, {" t1+c1 ", "T1+C1", 0x0A}, {"\tT2+c1 ", "T2+C1", 0x0B},
                          {"T3", nullptr, 0}, {"", nullptr, 0},   {"T1 +C1", nullptr, 0}};
    for (const auto& c : cases) {
        auto m = radio_mode_by_name(c.configured);
        if (!c.name) {
            EXPECT_FALSE(m) << c.configured;
            continue;
        }
        ASSERT_TRUE(m) << c.configured;
        EXPECT_STREQ(m->name, c.name);
        EXPECT_EQ(m->value, c.value);
    }
}

TEST(WmbusRadio, MatchingModuleIsOnlyReadAndTold) {
    auto [sim, h] = make_module();
    std::vector<std::string> printed;
    auto text = rc1180_setup(h, kT1C1, false, true, [&](const std::string& l) { printed.push_back(l); });
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text, "RC");
    const std::vector<std::string> expected{"enter", "Y61", "Y62", "Y63", "Y03", "Y12", "Y3D", "Y3F",
                                            "Y05",   "Y36", "Y35", "Y37", "G0A", "I02", "X"};
    EXPECT_EQ(sim->log, expected);
    EXPECT_TRUE(printed.empty());
}

TEST(WmbusRadio, DifferencesAreWrittenOnceAndVerified) {
    auto [sim, h] = make_module();
    sim->memory[0x03] = 0x01;
    sim->memory[0x35] = 0x00;
    sim->memory[0x61] = 0xE9;  // shown as e with acute accent
    std::vector<std::string> printed;
    auto text = rc1180_setup(h, kT1C1, true, true, [&](const std::string& l) { printed.push_back(l); });
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text, "\xC3\xA9" "C");
    EXPECT_NE(std::find(sim->log.begin(), sim->log.end(), "M03=0A 35=01 "), sim->log.end());
    EXPECT_NE(std::find(sim->log.begin(), sim->log.end(), "reset"), sim->log.end());
    EXPECT_EQ(printed, (std::vector<std::string>{"[wmbus] radio module setting MBUS_MODE saved: 0x01 -> 0x0A\n",
                                                 "[wmbus] radio module setting UART_FLOW_CTRL saved: 0x00 -> 0x01\n"}));

    // A module that does not keep them: NotKept, and after that no write at all.
    auto [sim2, h2] = make_module();
    sim2->keep = false;
    sim2->memory[0x03] = 0x01;
    sim2->memory[0x61] = 0xFF;
    auto not_kept = rc1180_setup(h2, kT1C1, false, true, [](const std::string&) {});
    ASSERT_FALSE(not_kept.ok());
    EXPECT_EQ(not_kept.error().text(), "radio module setting 0x03 is 0x01 after writing 0x0A");
    EXPECT_TRUE(not_kept.error().settings_failure());
    EXPECT_EQ(sim2->log.back(), "X");  // configuration mode is left after a failure too
    sim2->log.clear();
    auto differs = rc1180_setup(h2, kT1C1, false, false, [](const std::string&) {});
    ASSERT_FALSE(differs.ok());
    EXPECT_EQ(differs.error().text(), "radio module setting MBUS_MODE differs and was not written again");
    for (const auto& entry : sim2->log) EXPECT_NE(entry.front(), 'M');
}

TEST(WmbusRadio, PromptMustEndInSilence) {
    auto [sim, h] = make_module();
    sim->chatty_prompts = 1;
    const Instant start = sim->clock;
    ASSERT_TRUE(rc1180_enter_config(h).ok());
    EXPECT_EQ(std::count(sim->log.begin(), sim->log.end(), "enter"), 2);
    EXPECT_GE(sim->clock - start, 1000ms);

    auto [mute, hm] = make_module();
    mute->mute = true;
    auto none = rc1180_enter_config(hm);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "no answer from the radio module (configuration prompt)");

    auto [gone, hg] = make_module();
    gone->fail_reads = serial::SerialError{serial::SerialErrorKind::EndOfInput, 0, "eof"};
    auto lost = rc1180_enter_config(hg);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().text(), "serial port: the port went away");
}

// A channel with a model and a clock of the test's own.
struct Channel {
    json conf = json::object();  // /wmbus/conf/ch/meters
    std::vector<std::pair<std::string, json>> sets;
    std::vector<std::string> printed;
    std::vector<std::string> logged;
    Instant clock{};
    WmbusChannelState state;

    Channel() {
        state.channel = "ch";
        state.env.get = [this](const std::string& path) -> std::optional<json> {
            const std::string prefix = "/wmbus/conf/ch/meters";
            if (path.rfind(prefix, 0) != 0) return std::nullopt;
            json::json_pointer ptr(path.substr(prefix.size()));
            if (!conf.contains(ptr) || conf[ptr].is_null()) return std::nullopt;
            return conf[ptr];
        };
        state.env.set = [this](const std::string& path, json v, bool) { sets.emplace_back(path, std::move(v)); };
        state.env.now = [this] { return clock; };
        state.env.now_text = [] { return std::string("2026-01-01T00:00:00Z"); };
        state.env.print = [this](std::string_view l) { printed.emplace_back(l); };
        state.env.log = [this](std::string m, std::optional<std::string> d) {
            logged.push_back(m + " - " + d.value_or(""));
        };
    }
    std::optional<json> last_set(const std::string& path) const {
        for (auto it = sets.rbegin(); it != sets.rend(); ++it)
            if (it->first == path) return it->second;
        return std::nullopt;
    }
    void hear(const Bytes& telegram, uint8_t rssi = 0x5B) {
        wmbus_handle_telegram(state, ReceivedTelegram{telegram, rssi, true});
    }
};

Bytes plain_from(uint32_t id, const std::string& records = "0C 13 78 56 34 12") {
    Bytes t = hex("00 44 2D 2C");
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<uint8_t>(id >> (8 * i)));
    auto tail = mbus::test::cat(hex("1B 07 7A 01 00 00 00"), hex(records));
    t.insert(t.end(), tail.begin(), tail.end());
    t[0] = static_cast<uint8_t>(t.size() - 1);
    return t;
}

TEST(WmbusChannel, KnownMeterOnlineOfflineAndRemoved) {
    Channel c;
    c.state.offline_after = 60s;
    c.conf = {{"KAM-00000001", json::object()}, {"KAM-00000002", {{"enabled", false}}}};
    wmbus_mark_offline(c.state);
    EXPECT_EQ(c.last_set("/wmbus/status/ch/meters/KAM-00000001"), json({{"online", false}}));
    EXPECT_FALSE(c.last_set("/wmbus/status/ch/meters/KAM-00000002"));

    c.hear(plain_from(1));
    c.hear(plain_from(2));
    const auto status = c.last_set("/wmbus/status/ch/meters/KAM-00000001");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["online"], true);
    EXPECT_EQ((*status)["telegrams"], 1);
    EXPECT_DOUBLE_EQ((*status)["values"]["volume"]["value"].get<double>(), 12345.678);
    EXPECT_EQ(c.last_set("/wmbus/conf/ch/meters/KAM-00000001"),
              json({{"manufacturer", "KAM"}, {"medium", "Water"}, {"mediumCode", 7}, {"version", 0x1B}}));
    EXPECT_FALSE(c.last_set("/wmbus/status/ch/meters/KAM-00000002"));  // disabled: counted only
    EXPECT_EQ(c.state.telegrams, 2u);
    EXPECT_EQ(c.printed, (std::vector<std::string>{"[wmbus] channel ch: meter KAM-00000001 is online\n"}));

    c.clock += 59s;
    wmbus_mark_offline(c.state);
    EXPECT_EQ(c.printed.size(), 1u);
    EXPECT_EQ(c.last_set("/wmbus/status/ch/radio"),
              json({{"telegrams", 2}, {"damaged", 0}, {"lastTelegram", "2026-01-01T00:00:00Z"}}));
    c.clock += 2s;
    c.sets.clear();
    wmbus_mark_offline(c.state);
    EXPECT_EQ(c.printed.back(), "[wmbus] channel ch: meter KAM-00000001 is offline, nothing heard from it\n");
    EXPECT_EQ(c.last_set("/wmbus/status/ch/meters/KAM-00000001"), json({{"online", false}}));
    EXPECT_FALSE(c.last_set("/wmbus/status/ch/radio"));  // counters unchanged: not written again
    c.hear(plain_from(1));
    EXPECT_EQ(c.printed.back(), "[wmbus] channel ch: meter KAM-00000001 is online\n");

    c.conf.erase("KAM-00000001");
    wmbus_mark_offline(c.state);
    EXPECT_EQ(c.last_set("/wmbus/status/ch/meters/KAM-00000001"), json(nullptr));
}

TEST(WmbusChannel, OfflineAfterSaturates) {
    EXPECT_EQ(wmbus_offline_after(ChannelConf{}), 21600s);
    ChannelConf conf;
    conf.offline_after = 0;
    EXPECT_EQ(wmbus_offline_after(conf), 1s);
    conf.offline_after = 7200;
    EXPECT_EQ(wmbus_offline_after(conf), 2h);
    for (uint64_t huge : {uint64_t{1} << 63, UINT64_MAX - 1, UINT64_MAX}) {
        conf.offline_after = huge;
        EXPECT_GT(wmbus_offline_after(conf), std::chrono::hours(24 * 365 * 99)) << huge;
        // The meter heard now stays online, now and decades later.
        Channel c;
        c.clock += std::chrono::hours(24 * 365);
        c.state.offline_after = wmbus_offline_after(conf);
        c.conf = {{"KAM-00000001", json::object()}};
        wmbus_mark_offline(c.state);
        c.hear(plain_from(1));
        for (auto later : {0s, 1s, std::chrono::seconds(std::chrono::hours(24 * 365 * 50))}) {
            c.clock += later;
            wmbus_mark_offline(c.state);
            EXPECT_EQ((*c.last_set("/wmbus/status/ch/meters/KAM-00000001"))["online"], true) << huge;
        }
        EXPECT_EQ(c.printed, (std::vector<std::string>{"[wmbus] channel ch: meter KAM-00000001 is online\n"}));
    }
}

TEST(WmbusChannel, ProblemsLockAndShortMessages) {
    Channel c;
    c.conf = {{"KAM-00000001", json::object()}, {"KAM-00000003", {{"key", "00112233445566778899AABBCCDDEEFF"}}}};
    // Encrypted without a key: locked as keyNeeded.
    Bytes enc = plain_from(1, "11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00");
    enc[13] = 0x10;
    enc[14] = 0x05;
    c.hear(enc);
    auto s = *c.last_set("/wmbus/status/ch/meters/KAM-00000001");
    EXPECT_EQ(s["lock"], "keyNeeded");
    EXPECT_EQ(s["encrypted"], true);
    EXPECT_EQ(s["values"], json::object());
    // A plain telegram under a keyed meter's id is refused.
    c.hear(plain_from(3));
    s = *c.last_set("/wmbus/status/ch/meters/KAM-00000003");
    EXPECT_EQ(s["lock"], "wrongKey");
    EXPECT_EQ(s["values"], json::object());
    // A compact frame from a meter never decoded: logged once, shown as the error.
    Channel d;
    d.conf = {{"KAM-00000001", json::object()}};
    Bytes compact = plain_from(1, "C6 74 0B 81 78 56 34 12 D0 07");
    compact[10] = 0x7B;
    d.hear(compact);
    d.hear(compact);
    EXPECT_EQ(d.logged.size(), 1u);
    EXPECT_EQ(d.logged[0], "Wireless meter KAM-00000001 cannot be read: it sent a short message. Its readings "
                           "appear after its next full message - channel=ch");
    s = *d.last_set("/wmbus/status/ch/meters/KAM-00000001");
    EXPECT_EQ(s["error"],
              "Cannot be read yet: it sent a short message. Its readings appear after its next full message");
    // Once decoded, a later problem publishes the base fields only.
    d.hear(plain_from(1, "0C 13 78 56 34 12 02 59 D0 07"));
    d.hear(mbus::test::cat(Bytes(compact.begin(), compact.end() - 1), hex("08")));  // data CRC no longer matches
    s = *d.last_set("/wmbus/status/ch/meters/KAM-00000001");
    EXPECT_FALSE(s.contains("values"));
    EXPECT_FALSE(s.contains("error"));
    EXPECT_EQ(s["telegrams"], 4);
}

TEST(WmbusChannel, HeardTableIsBounded) {
    Channel c;
    for (uint32_t id = 1; id <= kMaxHeard; ++id) {
        c.hear(plain_from(id), static_cast<uint8_t>(100 + id % 50));
        c.clock += 1s;
    }
    EXPECT_EQ(c.state.heard.size(), kMaxHeard);
    // All heard within ten minutes: the newcomer must be 6 dB stronger than the weakest (-74.5 dBm).
    c.hear(plain_from(1000), 138);  // -69.0 dBm: 5.5 dB stronger, ignored
    EXPECT_FALSE(c.state.heard.count("KAM-000003E8"));
    c.hear(plain_from(1000), 137);  // -68.5 dBm: replaces the weakest
    EXPECT_TRUE(c.state.heard.count("KAM-000003E8"));
    EXPECT_EQ(c.last_set("/wmbus/status/ch/heard/KAM-00000031"), json(nullptr));
    EXPECT_EQ(c.state.heard.size(), kMaxHeard);
    // Ten minutes after the oldest was last heard it makes room for anyone.
    c.clock += 600s;
    c.hear(plain_from(1001), 200);
    EXPECT_TRUE(c.state.heard.count("KAM-000003E9"));
    EXPECT_FALSE(c.state.heard.count("KAM-00000001"));
    // An entry is published again only 30 s after its last publication.
    c.sets.clear();
    c.hear(plain_from(1001), 200);
    EXPECT_TRUE(c.sets.empty());
    c.clock += 30s;
    c.hear(plain_from(1001), 200);
    auto h = c.last_set("/wmbus/status/ch/heard/KAM-000003E9");
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["telegrams"], 3);
    EXPECT_EQ((*h)["lock"], nullptr);
}

// Handling earlier telegrams took longer than the stray wait, while the rest
// of the frame had already come: it is read, not the frame's start dropped.
TEST(WmbusChannel, WhatWaitsInThePortIsReadBeforeAByteIsStray) {
    Channel c;
    c.state.wire_log = true;
    auto [sim, h] = make_module();
    const Bytes frame = hex("68 11 44 2D 2C 78 56 34 12 1B 07 7A 42 00 00 00 5B 64 63 16");
    h.buffer = Bytes(frame.begin(), frame.begin() + 7);
    h.last_rx = sim->clock;
    sim->port.arrive(std::span(frame).subspan(7));
    sim->clock += 600ms;
    ASSERT_LE(wmbus_next_deadline(c.state, h), sim->clock);
    EXPECT_FALSE(wmbus_on_deadline(c.state, h));
    EXPECT_EQ(c.printed, (std::vector<std::string>{
                             "[wmbus] rx 0E442D2C785634121B077A42000000 (rssi -45.5 dBm, crc ok)\n"}));
    EXPECT_TRUE(h.buffer.empty());
    EXPECT_TRUE(c.last_set("/wmbus/status/ch/heard/KAM-12345678"));

    // Nothing behind it: the byte is dropped.
    h.buffer = hex("68");
    h.last_rx = sim->clock;
    sim->clock += 600ms;
    EXPECT_FALSE(wmbus_on_deadline(c.state, h));
    EXPECT_EQ(c.printed.back(), "[wmbus] rx dropping stray byte 68\n");
    EXPECT_TRUE(h.buffer.empty());
}

TEST(WmbusChannel, ReceiveLoopCutsFramesAndEndsWithThePort) {
    Channel c;
    c.state.wire_log = true;
    auto [sim, h] = make_module();
    const Bytes frame = hex("68 11 44 2D 2C 78 56 34 12 1B 07 7A 42 00 00 00 5B 64 63 16");
    h.buffer = mbus::test::cat(mbus::test::cat(frame, frame), hex("68"));
    // The port goes away after the two frames and the stray byte.
    int reads = 0;
    struct Failing final : serial::SerialLine {
        std::unique_ptr<serial::SerialLine> inner;
        int* reads = nullptr;
        Instant now() override { return inner->now(); }
        void sleep_for(serial::LineDuration d) override { inner->sleep_for(d); }
        Result<std::size_t, serial::SerialError> read(std::span<uint8_t> b, serial::LineDuration t) override {
            if (++*reads > 3) return Err{serial::SerialError{serial::SerialErrorKind::EndOfInput, 0, "eof"}};
            return inner->read(b, t);
        }
        Result<void, serial::SerialError> write(std::span<const uint8_t> b, serial::LineDuration t) override {
            return inner->write(b, t);
        }
        void discard_input() override { inner->discard_input(); }
    };
    auto failing = std::make_unique<Failing>();
    failing->inner = std::move(h.line);
    failing->reads = &reads;
    h.line = std::move(failing);
    const RadioError lost = wmbus_receive_loop(c.state, h);
    EXPECT_EQ(lost.text(), "serial port: the port went away");
    EXPECT_EQ(c.state.telegrams, 2u);
    EXPECT_EQ(std::count(c.printed.begin(), c.printed.end(),
                         "[wmbus] rx 0E442D2C785634121B077A42000000 (rssi -45.5 dBm, crc ok)\n"),
              2);
    EXPECT_NE(std::find(c.printed.begin(), c.printed.end(), "[wmbus] rx dropping stray byte 68\n"), c.printed.end());
    EXPECT_TRUE(c.last_set("/wmbus/status/ch/heard/KAM-12345678"));
}

}  // namespace
}  // namespace tavik::wmbus

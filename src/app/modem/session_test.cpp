// The AT port and the message reader against a scripted modem on a
// pseudo-terminal, and whole modem sessions against the same script as a
// serial line on the test's clock, stepped pass by pass with the program's own
// timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "common/fake_device_env.hpp"
#include "modem/fake_modem.hpp"
#include "modem/session.hpp"
#include "modem/sms.hpp"

namespace tavik::modem {
namespace {

using namespace std::chrono_literals;
using statra::Value;
using testing::FakeModem;
using testing::ScriptedModem;
using testing::ok;

constexpr uint64_t kNow = 1700000000;

// The surroundings of the code under test: the device environment, which
// records its model writes and console lines, with the wall clock at kNow and
// the steady clock a field the tests move, and timings for the commands sent
// on a pseudo-terminal.
class Surroundings {
public:
    Surroundings() {
        fake.wall_secs = kNow;
        // Answers that do come get room to arrive on a loaded machine.
        timings.command = 3s;
        (void)testing::test_root();
    }
    DeviceEnv env() { return fake.env(); }
    std::vector<std::string> lines() const {
        return fake.locked([&] { return fake.printed; });
    }
    std::size_t line_count(const std::string& line) const {
        auto l = lines();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
    }
    // Every value written at path, oldest first.
    std::vector<Value> values(const std::string& path) const {
        return fake.locked([&] {
            std::vector<Value> out;
            for (const auto& set : fake.sets)
                if (set.path == path) out.push_back(set.value);
            return out;
        });
    }

    FakeDeviceEnv fake;
    ModemTimings timings;
};

// The modem worker driven pass by pass on the test's thread with the
// program's timings, as its thread would run it: a pass whenever the modem has
// something to read, or a request is queued, else the clock moves on to the
// supervisor's next deadline. With `forwarded`, the model callbacks' requests
// come to it, admitted by their bytes, and their drops are reported to the
// surroundings.
class Supervisor {
public:
    explicit Supervisor(Surroundings& r, bool forwarded = false)
        : r_(r),
          modem(r.fake.clock),
          backlog_(std::make_shared<SmsBacklog>()),
          handler_(r.env(), {.timings = {}, .backlog = forwarded ? backlog_ : nullptr, .open = modem.opener()}),
          worker_(handler_, {.name = "modem-test", .capacity = kSmsQueueCapacity, .now = r.env().now}) {
        if (forwarded) set_sms_sender(worker_.poster(), backlog_, r.env());
    }
    void send(SmsRequest request) { (void)worker_.post(std::move(request)); }
    std::size_t backlog_bytes() const { return backlog_->bytes(); }
    DeviceEnv::Instant now() const { return r_.fake.clock; }

    // Passes until done() holds; false when `limit` of the clock went by first.
    bool run_until(const std::function<bool()>& done, Duration limit = 10min) {
        DeviceEnv::Instant& clock = r_.fake.clock;
        const DeviceEnv::Instant end = clock + limit;
        for (;;) {
            worker_.step(modem.readable());
            if (done()) return true;
            if (clock >= end) return false;
            if (modem.readable()) continue;
            const auto due = handler_.next_deadline();
            clock = std::max(clock + 1ms, due ? std::min(*due, end) : end);
        }
    }
    // Passes for `span` of the clock.
    void run_for(Duration span) {
        const DeviceEnv::Instant end = r_.fake.clock + span;
        (void)run_until([&] { return r_.fake.clock >= end; }, span);
    }

private:
    Surroundings& r_;

public:
    testing::ScriptedModem modem;

private:
    std::shared_ptr<SmsBacklog> backlog_;
    ModemSupervisor handler_;
    DeviceWorker<SmsRequest> worker_;
};

// Waits for what the scripted modem records.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return FakeModem::wait_for(done, limit);
}

ModemPort open_port() {
    auto port = open_modem_port();
    if (!port) throw std::runtime_error(port.error().text());
    return std::move(*port);
}

TEST(ModemPortAnswer, FinalLinesEchoBlanksAndUnsolicitedLines) {
    FakeModem modem;
    ModemPort port = open_port();
    struct Case {
        std::string reply;
        std::string outcome;  // the answer joined with "|", or "!" and the error text
        bool hang_up = false;
    };
    const std::vector<Case> cases = {
        {"\r\nOK\r\n", ""},
        {"\r\nok\r\n", ""},
        {"\r\n+CME ERROR: 10\r\n", "!error"},
        {"\r\n+CMS ERROR: 500\r\n", "!error"},
        {"\r\nerror\r\n", "!error"},
        {"\r\n+cme error: 10\r\n\r\nOK\r\n", "+cme error: 10"},
        {"AT+CSQ\r\r\nat+csq\r\n \t \r\n\r\n+CSQ: 21,99\r\n\r\nOK\r\n", "+CSQ: 21,99"},
        {"\r\n+CSQ: 1,2\r\n\r\nRING\r\n\r\n+CLIP: \"\",128\r\nOK\r\n", "+CSQ: 1,2|+CLIP: \"\",128", true},
        {"\r\n+CSQ: 1,2\r\n", "!timeout"},
        {"\r\n\xff\xfe\r\nOK\r\n", "!read_failed: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        modem.set_answer("AT+CSQ", c.reply);
        UrcState urc;
        auto answer = modem_command(port, "  AT+CSQ ", 200ms, [&](std::string_view l) {
            return handle_unsolicited(urc, l, {});
        });
        std::string outcome;
        if (!answer) {
            outcome = "!" + answer.error().text();
        } else {
            for (const auto& l : *answer) outcome += (outcome.empty() ? "" : "|") + l;
        }
        EXPECT_EQ(outcome, c.outcome) << c.reply;
        EXPECT_EQ(urc.hang_up, c.hang_up) << c.reply;
    }
    EXPECT_EQ(modem.count("AT+CSQ"), cases.size());
}

TEST(ModemPortAnswer, LinesTooLongToKeepAreDroppedWhole) {
    FakeModem modem;
    ModemPort port = open_port();
    std::vector<std::string> printed;
    port.set_print([&](std::string_view l) { printed.emplace_back(l); });
    // The longest kept line fills the read buffer with its line end; "é" sits
    // across the buffer's end in the dropped ones.
    const std::string fits = std::string(kMaxLineBytes - 4, 'x') + "\xc3\xa9";
    const std::string across = std::string(kMaxLineBytes - 1, 'x') + "\xc3\xa9" + std::string(100, 'y');
    const std::string long_clip = "+CLIP: \"" + std::string(10000, '5') + "\",129";
    struct Case {
        std::string reply;
        std::string outcome;
        uint64_t dropped;  // in total after this case
    };
    const std::vector<Case> cases = {
        {"\r\n" + fits + "\r\nOK\r\n", fits, 0},
        {"\r\n" + across + "\r\n+CSQ: 1,2\r\nOK\r\n", "+CSQ: 1,2", 1},
        {"\r\n" + long_clip + "\r\n" + across + across + "\nOK\r\n", "", 3},
        {"\r\n" + std::string(3 * kReadBufferSize, '\xff') + "\r\nOK\r\n", "", 4},
    };
    for (const Case& c : cases) {
        modem.set_answer("AT+CSQ", c.reply);
        UrcState urc;
        std::vector<std::string> callers;
        auto answer = modem_command(port, "AT+CSQ", 2s, [&](std::string_view l) {
            return handle_unsolicited(urc, l, [&](const std::string& n) { callers.push_back(n); });
        });
        ASSERT_TRUE(answer) << answer.error().text();
        std::string outcome;
        for (const auto& l : *answer) outcome += (outcome.empty() ? "" : "|") + l;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(port.dropped_lines(), c.dropped);
        EXPECT_TRUE(callers.empty());
        EXPECT_FALSE(urc.hang_up);
    }
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_EQ(printed.back(), "[modem] dropped a line longer than 8192 bytes (4 dropped so far)\n");
}

TEST(ModemPortAnswer, DeviceGoingAwayEndsTheCommand) {
    FakeModem modem;
    ModemPort port = open_port();
    modem.set_answer("AT+CSQ", "SILENT");
    std::thread gone([&] {
        // Once the command has reached the device, while its answer is awaited.
        (void)wait_for([&] { return modem.count("AT+CSQ") == 1; });
        modem.vanish();
    });
    auto answer = modem_command(port, "AT+CSQ", 2s, {});
    gone.join();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().kind == ModemError::Kind::Eof || answer.error().kind == ModemError::Kind::ReadFailed)
        << answer.error().text();
}

std::string cmgr(const std::string& sender, const std::string& body, bool with_length) {
    std::string header = "+CMGR: \"REC UNREAD\",\"" + sender + "\",,\"24/01/31,10:00:00+08\"";
    if (with_length) header += ",145,4,0,0,\"+3725099000\",145," + std::to_string(body.size());
    std::string crlf_body;
    for (char c : body) crlf_body += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return "\r\n" + header + "\r\n" + crlf_body + "\r\n\r\nOK\r\n";
}

TEST(ModemIncomingSms, BodyReadByItsLengthKeepsResultCodeLines) {
    FakeModem modem;
    ModemPort port = open_port();
    Surroundings rec;
    const DeviceEnv env = rec.env();
    UrcState urc;
    UrcHandler handler = [&](std::string_view l) { return handle_unsolicited(urc, l, {}); };

    modem.set_answer("AT+CMGR=3", cmgr("+372 5551234", "Hi\nOK\n\n  ERROR \nRING\n+CMTI: \"SM\",9", true));
    read_stored_sms(port, handler, 3, env, rec.timings);
    auto got = rec.values("/net/status/modem/smsIncoming");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Value::parse(R"({"number":"3725551234","text":"Hi\nOK\nERROR\nRING\n+CMTI: \"SM\",9",
        "receivedAt":1700000000})"));
    EXPECT_FALSE(urc.hang_up);
    EXPECT_TRUE(urc.pending_reads.empty());
    EXPECT_TRUE(rec.fake.sets.at(0).force);

    // A header alone is an empty message, printed and deleted; a failed read is
    // printed and deletes nothing, not even when a line too long to keep made it
    // fail (the rest of that answer is read with it); each read deletes only its
    // own index.
    modem.set_answer("AT+CMGR=5", ok({"+CMGR: \"REC READ\",\"1\",,\"t\""}));
    EXPECT_TRUE(read_stored_sms(port, handler, 5, env, rec.timings));
    modem.set_answer("AT+CMGR=6", "\r\n+CMS ERROR: 321\r\n");
    EXPECT_FALSE(read_stored_sms(port, handler, 6, env, rec.timings));
    modem.set_answer("AT+CMGR=7", cmgr("+1", std::string(5000, 'a') + "\xc3\xa9" + std::string(5000, 'b'), true));
    EXPECT_FALSE(read_stored_sms(port, handler, 7, env, rec.timings));
    modem.set_answer("AT+CMGR=8", cmgr("+1", "eight", true));
    EXPECT_TRUE(read_stored_sms(port, handler, 8, env, rec.timings));
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                               "[modem] failed to read sms 5: sms_empty\n", "[modem] failed to read sms 6: error\n",
                               "[modem] failed to read sms 7: read_failed: line longer than 8192 bytes\n"}))
        << ::testing::PrintToString(modem.commands());
    EXPECT_EQ(port.dropped_lines(), 1u);
    ASSERT_EQ(rec.values("/net/status/modem/smsIncoming").size(), 2u);
    EXPECT_EQ(rec.values("/net/status/modem/smsIncoming").back()["text"], "eight");
    for (const char* del : {"AT+CMGD=3", "AT+CMGD=5", "AT+CMGD=8"}) EXPECT_EQ(modem.count(del), 1u);
    for (const char* del : {"AT+CMGD=6", "AT+CMGD=7", "AT+CMGD=1,4"}) EXPECT_EQ(modem.count(del), 0u);

    // Without a length the body ends at the first "OK" (what follows is left to
    // the next command).
    modem.set_answer("AT+CMGR=4", cmgr("5551234", "one\nOK\ntwo", false));
    read_stored_sms(port, handler, 4, env, rec.timings);
    EXPECT_EQ(rec.values("/net/status/modem/smsIncoming").back()["text"], "one");
}

// A full-length message to one number, as a writer of the model makes it.
Value alarm(int recipient) {
    return Value{{"number", fmt::format("+37255{:05}", recipient)}, {"text", std::string(160, 'A')}};
}

// The model callback admits messages by the memory they hold while the worker
// moves them on: with no modem, what does not fit is dropped, counted in the
// model and reported on the console once for the whole overflow.
TEST(ModemSession, MessagesBeyondTheWaitingBytesAreDroppedCountedAndReportedOnce) {
    Surroundings rec;
    Supervisor sup(rec, true);
    sup.modem.vanish();
    ASSERT_TRUE(sup.run_until([&] { return rec.values(kModemPath).size() == 1; }));
    const std::size_t cost = SmsBacklog::cost(SmsRequest{"+3725500000", std::string(160, 'A')});
    const std::size_t fit = kSmsWaitingBytes / cost;
    ASSERT_GE(fit, 400u);
    const std::uint64_t before = sms_dropped_count();
    // The worker takes the requests in its passes meanwhile.
    for (std::size_t i = 0; i < fit + 100; ++i) {
        modem_sms_outgoing(alarm(static_cast<int>(i)));
        if (i % 7 == 0) sup.run_for(1ms);
    }
    EXPECT_EQ(sms_dropped_count() - before, 100u);
    EXPECT_EQ(sup.backlog_bytes(), fit * cost);
    EXPECT_EQ(rec.line_count(std::string(kSmsDroppedLine)), 1u) << ::testing::PrintToString(rec.lines());
    EXPECT_EQ(rec.fake.last_set(kSmsDroppedPath), Value(sms_dropped_count()));
    // The next session's end clears the modem's status, and keeps the count.
    const std::size_t counts = rec.values(kSmsDroppedPath).size();
    ASSERT_TRUE(sup.run_until([&] { return rec.values(kModemPath).size() == 2; }));
    EXPECT_EQ(rec.values(kSmsDroppedPath).size(), counts + 1);
    EXPECT_EQ(rec.values(kSmsDroppedPath).back(), Value(sms_dropped_count()));
}

// One alarm to 40 numbers while no modem answers: every message is kept and
// sent once the modem is there, and the room they held is given back.
TEST(ModemSession, AnAlarmToFortyNumbersIsKeptWhole) {
    Surroundings rec;
    Supervisor sup(rec, true);
    sup.modem.vanish();
    ASSERT_TRUE(sup.run_until([&] { return rec.values(kModemPath).size() == 1; }));
    const std::uint64_t before = sms_dropped_count();
    for (int i = 0; i < 40; ++i) modem_sms_outgoing(alarm(i));
    EXPECT_EQ(sms_dropped_count() - before, 0u);
    sup.modem.appear();
    ASSERT_TRUE(sup.run_until([&] { return rec.line_count("[modem] sms sent\n") == 40; }))
        << ::testing::PrintToString(rec.lines());
    EXPECT_EQ(sup.modem.bodies().size(), 40u);
    EXPECT_EQ(sup.modem.count("AT+CMGS=\"+3725500039\""), 1u);
    EXPECT_EQ(rec.line_count(std::string(kSmsDroppedLine)), 0u);
    EXPECT_EQ(sup.backlog_bytes(), 0u);
}

TEST(ModemSession, HealthyModemPublishesAndServes) {
    Surroundings rec;
    Supervisor sup(rec);
    ScriptedModem& modem = sup.modem;
    modem.set_answer("AT+CMGL=\"ALL\"",
                     "\r\n+CMGL: 1,\"REC UNREAD\",\"+3725550001\",,\"24/01/31,10:00:00+08\",145,2\r\nOK\r\n"
                     "+CMGL: 2,\"REC UNREAD\",\"+3725550002\",,\"24/01/31,10:00:00+08\",145,3\r\ntwo\r\n\r\nOK\r\n");
    modem.set_answer("AT+CMGR=1", cmgr("+3725550001", "OK", true));
    modem.set_answer("AT+CMGR=2", cmgr("+3725550002", "two", true));

    ASSERT_TRUE(sup.run_until([&] { return rec.line_count("[modem] connected\n") == 1; }))
        << ::testing::PrintToString(modem.commands()) << ::testing::PrintToString(rec.lines());
    auto docs = rec.values("/net/status/modem");
    ASSERT_EQ(docs.size(), 1u);
    // The drop count (of the process, 0 unless an earlier test dropped) is part of it.
    EXPECT_EQ(docs[0]["smsDropped"], Value(sms_dropped_count()));
    docs[0].erase("smsDropped");
    EXPECT_EQ(docs[0], Value::parse(R"({"lastSeen":1700000000,"port":"/dev/modemUser","brand":"Quectel",
        "model":"EC25","firmware":"EC25EFAR06A06M4G","imei":"867698040000000",
        "sim":{"ready":true,"status":"READY","iccid":"8937204016201234567","imsi":"248011234567890"},
        "network":{"stat":1,"status":"registered","operator":"Telia","rat":"FDD LTE","band":"LTE BAND 3",
                   "channel":1300},
        "signal":{"qcsq":{"mode":"LTE","values":[-52,-81,195,-10],"parsed":{"rssi":-52,"rscp":null,"ecio":null,
            "rsrp":-81,"sinrRaw":195,"sinrDb":19.0,"rsrq":-10,"evdoEcio":null,"evdoSinrRaw":null}}}})"));
    auto commands = modem.commands();
    const std::vector<std::string> setup = {
        "<CTRL-Z>", "AT", "ATE0", "AT+CLIP=1", "AT+CMGF=1", "AT+CSCS=\"IRA\"", "AT+CNMI=2,1,0,0,0",
        "AT+CSDH=1", "AT+CMGL=\"ALL\"", "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2", "AT+CMGD=2", "AT+CMGD=1,3",
        "AT+CGMI", "AT+GMM", "AT+CGMR", "AT+GSN", "AT+CPIN?", "AT+QCCID", "AT+CIMI", "AT+QCSQ", "AT+CREG?",
        "AT+COPS?", "AT+QNWINFO"};
    ASSERT_GE(commands.size(), setup.size());
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + static_cast<long>(setup.size())), setup);
    auto stored = rec.values("/net/status/modem/smsIncoming");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["text"], "OK");
    EXPECT_EQ(stored[1]["number"], "3725550002");

    // Announcements in a row are all read; a call is recorded and hung up once.
    modem.set_answer("AT+CMGR=3", cmgr("+1", "three", true));
    modem.set_answer("AT+CMGR=4", cmgr("+1", "four", true));
    modem.send("\r\n+CMTI: \"SM\",3\r\n\r\n+CMTI: \"SM\",4\r\n\r\nRING\r\n\r\n+CLIP: \"+372 555 1234\",145\r\n");
    ASSERT_TRUE(sup.run_until([&] { return modem.count("AT+CMGD=4") == 1 && modem.count("ATH") == 1; }));
    stored = rec.values("/net/status/modem/smsIncoming");
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[2]["text"], "three");
    EXPECT_EQ(stored[3]["text"], "four");
    EXPECT_EQ(rec.values("/net/status/modem/call"),
              (std::vector<Value>{Value{{"lastNumber", "3725551234"}, {"lastAt", kNow}}}));

    // The poll rewrites signal, network and lastSeen once a minute.
    const auto connected = sup.now();
    ASSERT_TRUE(sup.run_until([&] { return !rec.values("/net/status/modem/lastSeen").empty(); }));
    EXPECT_GE(sup.now() - connected, 60s - 1s);
    EXPECT_LE(sup.now() - connected, 60s + 1s);
    EXPECT_EQ(rec.values("/net/status/modem/signal").front()["qcsq"]["mode"], "LTE");
    EXPECT_EQ(rec.values("/net/status/modem/network").front()["operator"], "Telia");

    // Two requests go out one after the other, oldest first.
    sup.send({"+3725551234", "first"});
    sup.send({"5551234", "second"});
    ASSERT_TRUE(sup.run_until([&] { return rec.line_count("[modem] sms sent\n") == 2; }));
    EXPECT_EQ(modem.bodies(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(modem.count("AT+CMGS=\"+3725551234\""), 1u);
    EXPECT_EQ(rec.values("/net/status/modem/smsOutgoing"), (std::vector<Value>{nullptr, nullptr}));
}

TEST(ModemSession, SetupFailuresEndEverySessionAndAreReportedOnce) {
    struct Case {
        std::string command, reply, error;
    };
    for (const Case& c : std::vector<Case>{{"ATE0", "\r\nERROR\r\n", "error"},
                                           {"AT+CGMI", ok(), "missing_brand"},
                                           {"AT+CPIN?", "SILENT", "timeout"}}) {
        Surroundings rec;
        Supervisor sup(rec);
        sup.modem.set_answer(c.command, c.reply);
        const auto start = sup.now();
        ASSERT_TRUE(sup.run_until([&] { return sup.modem.count(c.command) >= 3; })) << c.command;
        // A session every 30 s after the one at the start, each within its
        // commands' time limits (at most the SIM query's 5 s).
        EXPECT_GE(sup.now() - start, 60s) << c.command;
        EXPECT_LE(sup.now() - start, 60s + 3 * 5s) << c.command;
        auto lines = rec.lines();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0], "[modem] disconnected: " + c.error + "\n");
        EXPECT_EQ(rec.line_count(lines[0]), 1u);
        EXPECT_EQ(sup.modem.count("AT+CGMR"), c.command == "AT+CPIN?" ? sup.modem.count("AT+CPIN?") : 0u);
        for (const Value& v : rec.values("/net/status/modem")) EXPECT_TRUE(v.is_null());
    }
}

TEST(ModemSession, SimAskingForPinStillConnects) {
    Surroundings rec;
    Supervisor sup(rec);
    sup.modem.set_answer("AT+CPIN?", ok({"+CPIN: SIM PIN"}));
    sup.modem.set_answer("AT+QCSQ", "\r\nERROR\r\n");
    sup.modem.set_answer("AT+CSQ", ok({"+CSQ: 21,99"}));
    sup.modem.set_answer("AT+CREG?", "\r\nERROR\r\n");
    ASSERT_TRUE(sup.run_until([&] { return rec.line_count("[modem] connected\n") == 1; }));
    auto doc = rec.values("/net/status/modem").at(0);
    EXPECT_EQ(doc["sim"], Value::parse(R"({"ready":false,"status":"SIM PIN","iccid":null,"imsi":null})"));
    EXPECT_EQ(doc["network"], Value(nullptr));
    EXPECT_EQ(doc["signal"]["qcsq"]["values"], Value::parse("[-71]"));
    EXPECT_EQ(sup.modem.count("AT+QCCID") + sup.modem.count("AT+CIMI"), 0u);
    EXPECT_EQ(rec.line_count("[modem] qcsq failed: error\n"), 1u);
}

TEST(ModemSession, OutageReportedOnceAndQueuedMessageSurvivesIt) {
    Surroundings rec;
    Supervisor sup(rec);
    ScriptedModem& modem = sup.modem;
    // No device: one report, and the model cleared after every attempt. A request
    // made meanwhile waits for a session.
    modem.vanish();
    sup.send({"9", "early"});
    ASSERT_TRUE(sup.run_until([&] { return rec.values("/net/status/modem").size() >= 3; }));
    EXPECT_EQ(rec.lines().at(0), "[modem] disconnected: open_failed: No such file or directory (os error 2)\n");
    EXPECT_EQ(rec.lines().size(), 1u);

    modem.appear({{"AT+CREG?", ok({"+CREG: 0,2"})}});
    ASSERT_TRUE(sup.run_until([&] { return rec.line_count("[modem] connected\n") == 1; }));
    sup.send({"123", "kept"});
    // The first is retried 30 s after its attempt, before the second (behind it)
    // is tried, and goes to the back of the queue.
    ASSERT_TRUE(sup.run_until([&] { return rec.line_count("[modem] sms retry scheduled: not_registered\n") >= 2; }))
        << ::testing::PrintToString(rec.lines());
    EXPECT_EQ(modem.count("AT+CREG?"), 3u);
    modem.vanish();  // the device goes away with the messages waiting

    ASSERT_TRUE(sup.run_until([&] { return rec.line_count("[modem] disconnected: eof\n") == 1; }))
        << ::testing::PrintToString(rec.lines());
    modem.appear();
    ASSERT_TRUE(sup.run_until([&] { return rec.line_count("[modem] sms sent\n") == 2; }))
        << ::testing::PrintToString(rec.lines());
    EXPECT_EQ(rec.line_count("[modem] connected\n"), 2u);
    EXPECT_EQ(modem.bodies(), (std::vector<std::string>{"kept", "early"}));
}

TEST(ModemSession, SendFailuresRetryOrGiveUp) {
    struct Case {
        std::string name;
        std::function<void(ScriptedModem&)> script;
        std::vector<std::string> lines;  // the sms lines printed, in order
        std::size_t cmgs;                // send commands written
        Duration given_up;               // from the first attempt to the last line
    };
    const std::vector<Case> cases = {
        {"not registered",
         [](ScriptedModem& m) { m.set_answer("AT+CREG?", ok({"+CREG: 0,2"})); },
         {"[modem] sms retry scheduled: not_registered\n", "[modem] sms retry scheduled: not_registered\n",
          "[modem] sms retry scheduled: not_registered\n", "[modem] sms send failed: not_registered\n"},
         0, 30s + 60s + 300s},
        {"rejected",
         [](ScriptedModem& m) { m.set_answer("BODY", "\r\n+CMS ERROR: 500\r\n"); },
         {"[modem] sms response failed: error\n", "[modem] sms send failed: error\n"},
         1, 0s},
        {"no prompt",
         [](ScriptedModem& m) {
             m.set_responder([](const std::string& c) { return c.starts_with("AT+CMGS") ? "SILENT" : ""; });
         },
         {"[modem] sms prompt failed: timeout\n", "[modem] sms retry scheduled: timeout\n",
          "[modem] sms prompt failed: timeout\n", "[modem] sms retry scheduled: timeout\n",
          "[modem] sms prompt failed: timeout\n", "[modem] sms retry scheduled: timeout\n",
          "[modem] sms prompt failed: timeout\n", "[modem] sms send failed: timeout\n"},
         4, 30s + 60s + 300s + 10s},
        {"registration query fails",
         [](ScriptedModem& m) { m.set_answer("AT+CREG?", "\r\nERROR\r\n"); },
         {"[modem] sms sent\n"},
         1, 0s},
    };
    for (const Case& c : cases) {
        Surroundings rec;
        Supervisor sup(rec);
        c.script(sup.modem);
        ASSERT_TRUE(sup.run_until([&] { return rec.line_count("[modem] connected\n") == 1; })) << c.name;
        sup.send({"123", "x"});
        auto sms_lines = [&] {
            std::vector<std::string> out;
            for (auto& l : rec.lines())
                if (l.starts_with("[modem] sms")) out.push_back(l);
            return out;
        };
        const auto sent = sup.now();
        EXPECT_TRUE(sup.run_until([&] { return sms_lines().size() >= c.lines.size(); })) << c.name;
        // The retries come 30, 60 and 300 s after the attempts before them.
        EXPECT_GE(sup.now() - sent, c.given_up) << c.name;
        EXPECT_LT(sup.now() - sent, c.given_up + 5s) << c.name;
        // Nothing more follows, however long the modem is served.
        sup.run_for(1h);
        EXPECT_EQ(sms_lines(), c.lines) << c.name;
        EXPECT_EQ(sup.modem.count("AT+CMGS=\"123\""), c.cmgs) << c.name;
        if (c.name == "no prompt") {
            // Each prompt failure is followed by a Ctrl-Z that cancels the entry.
            auto cmds = sup.modem.commands();
            auto at = std::find(cmds.begin(), cmds.end(), "AT+CMGS=\"123\"");
            ASSERT_NE(at, cmds.end());
            EXPECT_EQ(*(at + 1), "<CTRL-Z>");
        }
    }
}

}  // namespace
}  // namespace tavik::modem

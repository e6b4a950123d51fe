// The answer, unsolicited-line and message parsers, and the JSON values built
// from a status reading.
#include <gtest/gtest.h>

#include <utility>

#include "modem/parse.hpp"
#include "modem/port.hpp"
#include "modem/sms.hpp"

namespace tavik::modem {
namespace {

using statra::Value;

TEST(ModemText, PrefixesFieldsAndFirstLine) {
    EXPECT_EQ(strip_any_prefix("+CSQ: 21,99", {"+CSQ:", "CSQ:"}), "21,99");
    EXPECT_EQ(strip_any_prefix("CSQ:7", {"+CSQ:", "CSQ:"}), "7");
    EXPECT_FALSE(strip_any_prefix("+csq: 21,99", {"+CSQ:", "CSQ:"}));

    Fields f("0, 1");
    EXPECT_EQ(f.next_field(), "0");
    EXPECT_EQ(f.next_field(), "1");
    EXPECT_FALSE(f.next_field());
    Fields quoted("\"a,b\",c");  // quotes do not protect a comma
    EXPECT_EQ(quoted.next_field(), "\"a");

    auto missing = first_line({}, "brand");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "missing_brand");
    EXPECT_EQ(*first_line({"a", "b"}, "x"), "a");

    EXPECT_EQ(parse_i32("+5"), 5);
    EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
    EXPECT_FALSE(parse_i32("2147483648"));
    EXPECT_FALSE(parse_i32("1 2"));
    EXPECT_FALSE(parse_i32("-"));
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    EXPECT_FALSE(parse_u32("4294967296"));
    EXPECT_FALSE(parse_u32("-1"));
}

TEST(ModemErrorText, EveryKind) {
    EXPECT_EQ(ModemError::timeout().text(), "timeout");
    EXPECT_EQ(ModemError::eof().text(), "eof");
    EXPECT_EQ(ModemError::open_failed("No such file").text(), "open_failed: No such file");
    EXPECT_EQ(ModemError::message("sms_empty").text(), "sms_empty");
    EXPECT_EQ(ModemError::not_registered().text(), "not_registered");
    EXPECT_EQ(ModemError::read_failed("x").text(), "read_failed: x");
    EXPECT_EQ(ModemError::write_failed("x").text(), "write_failed: x");
    EXPECT_EQ(ModemError::flush_failed("x").text(), "flush_failed: x");
    EXPECT_EQ(ModemError::error().text(), "error");
}

ModemStatus qcsq_status(std::string_view line) {
    ModemStatus s;
    if (auto r = parse_qcsq(line)) {
        s.qcsq_mode = r->mode;
        s.qcsq_values = r->values;
    }
    return s;
}

TEST(ModemSignal, ExtendedAnswers) {
    auto lte = qcsq_json(qcsq_status("+QCSQ: \"LTE\",-52,-81,195,-10"));
    EXPECT_EQ(lte["mode"], "LTE");
    EXPECT_EQ(lte["values"], Value::parse("[-52,-81,195,-10]"));
    EXPECT_EQ(lte["parsed"], Value::parse(R"({"rssi":-52,"rscp":null,"ecio":null,"rsrp":-81,"sinrRaw":195,
        "sinrDb":19.0,"rsrq":-10,"evdoEcio":null,"evdoSinrRaw":null})"));

    EXPECT_EQ(qcsq_json(qcsq_status("+QCSQ: \"LTE\",-52,-81,7,-10"))["parsed"]["sinrDb"].get<double>(),
              -18.600000381469727);
    EXPECT_EQ(qcsq_json(qcsq_status("+QCSQ: \"LTE\",-52,-81,100,-10"))["parsed"]["sinrDb"].get<double>(), 0.0);

    EXPECT_EQ(qcsq_json(qcsq_status("+QCSQ: \"NOSERVICE\"")),
              Value::parse(R"({"mode":"NOSERVICE","values":[],"parsed":null})"));
    EXPECT_EQ(qcsq_json(qcsq_status("+QCSQ: \"WCDMA\",-70,-80")),
              Value::parse(R"({"mode":"WCDMA","values":[-70,-80],"parsed":null})"));
    // A value that is not an integer is left out and the rest move up.
    auto skipped = qcsq_json(qcsq_status("+QCSQ: \"CDMA\",x,-70,-9"));
    EXPECT_EQ(skipped["values"], Value::parse("[-70,-9]"));
    EXPECT_EQ(skipped["parsed"]["rssi"], -70);
    EXPECT_EQ(skipped["parsed"]["ecio"], -9);
    EXPECT_EQ(qcsq_json(qcsq_status("+QCSQ: \"\",1")), Value(nullptr));
    EXPECT_EQ(qcsq_json(ModemStatus{}), Value(nullptr));
    // "lte" is not a mode of the table.
    EXPECT_EQ(qcsq_json(qcsq_status("QCSQ: lte,-52,-81,195,-10"))["parsed"], Value(nullptr));

    EXPECT_EQ(parse_csq_dbm("+CSQ: 21,99"), -71);
    EXPECT_EQ(parse_csq_dbm("+CSQ: 99,99"), 85);
    EXPECT_FALSE(parse_csq_dbm("+CSQ: 21"));
    EXPECT_FALSE(parse_csq_dbm("+CSQ: 21,x"));
    ModemStatus csq;
    csq.qcsq_mode = "CSQ";
    csq.qcsq_values = {-71};
    EXPECT_EQ(qcsq_json(csq), Value::parse(R"({"mode":"CSQ","values":[-71],"parsed":{"rssi":-71,"rscp":null,
        "ecio":null,"rsrp":null,"sinrRaw":null,"sinrDb":null,"rsrq":null,"evdoEcio":null,"evdoSinrRaw":null}})"));
}

TEST(ModemNetwork, RegistrationOperatorAndCell) {
    EXPECT_EQ(parse_creg("+CREG: 0,5"), 5);
    EXPECT_EQ(parse_creg("+CREG: 2"), 2);
    EXPECT_EQ(parse_creg("1"), 1);
    EXPECT_FALSE(parse_creg("+CREG: 0,x"));
    for (auto [stat, name] : std::vector<std::pair<int, std::string>>{
             {0, "not_registered"}, {1, "registered"}, {2, "searching"}, {3, "denied"}, {4, "unknown"},
             {5, "roaming"}, {7, "unknown"}, {-1, "unknown"}})
        EXPECT_EQ(registration_name(stat), name) << stat;

    EXPECT_EQ(parse_cops("+COPS: 0,0,\"Telia\",7"), "Telia");
    EXPECT_FALSE(parse_cops("+COPS: 0"));
    EXPECT_FALSE(parse_cops("0,0,\"Telia\""));
    EXPECT_FALSE(parse_cops("+COPS: 0,0,\"\""));

    auto cell = parse_qnwinfo("+QNWINFO: \"FDD LTE\",\"24801\",\"LTE BAND 3\",1300");
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->rat, "FDD LTE");
    EXPECT_EQ(cell->band, "LTE BAND 3");
    EXPECT_EQ(cell->channel, 1300);
    EXPECT_FALSE(parse_qnwinfo("+QNWINFO: No Service"));
    EXPECT_FALSE(parse_qnwinfo("+QNWINFO: \"no service\",1,2,3"));
    EXPECT_FALSE(parse_qnwinfo("+QNWINFO: \"NONE\",1,2"));
    EXPECT_FALSE(parse_qnwinfo("+QNWINFO: \"GSM\",\"24801\""));
    EXPECT_FALSE(parse_qnwinfo("+QNWINFO: \"GSM\",\"24801\",\"GSM 900\",x")->channel);

    ModemStatus s;
    s.operator_name = "Telia";
    EXPECT_EQ(network_json(s), Value(nullptr));  // no registration, nothing published
    s.registration_stat = 5;
    EXPECT_EQ(network_json(s), Value::parse(R"({"stat":5,"status":"roaming","operator":"Telia","rat":null,
        "band":null,"channel":null})"));

    EXPECT_EQ(parse_cpin("+CPIN: SIM PIN"), "SIM PIN");
    EXPECT_EQ(parse_cpin("READY"), "READY");
    EXPECT_EQ(parse_iccid("+QCCID: 8937204016201234567F"), "8937204016201234567");
    EXPECT_EQ(parse_iccid("+QCCID: 8937204016201234567f"), "8937204016201234567");
    EXPECT_EQ(parse_iccid("89372040162012345678"), "89372040162012345678");
}

TEST(ModemUnsolicited, Lines) {
    struct Case {
        std::string line;
        bool consumed;
        bool hang_up;
        std::vector<uint32_t> pending;
        std::string caller;  // "-" when none
    };
    const std::vector<Case> cases = {
        {"RING", true, true, {}, "-"},
        {"ring", true, true, {}, "-"},
        {"+CRING: VOICE", true, true, {}, "-"},
        {"+cring: VOICE", false, false, {}, "-"},
        {"+CLIP: \"+372 5551 234\",145,,,,0", true, true, {}, "3725551234"},
        {"+clip: \"5551234\",129", true, true, {}, "5551234"},
        {"+CLIP: +3725551234,145", true, true, {}, "3725551234"},
        {"+CLIP: \"\",128", false, false, {}, "-"},
        {"+CMTI: \"SM\",3", true, false, {3}, "-"},
        {"CMTI: \"ME\",+7", true, false, {7}, "-"},
        {"+CMTI: \"SM\",4294967296", false, false, {}, "-"},
        {"+CMTI: \"SM\"", false, false, {}, "-"},
        {"no carrier", true, false, {}, "-"},
        {"+CSQ: 21,99", false, false, {}, "-"},
        {"OK", false, false, {}, "-"},
    };
    for (const Case& c : cases) {
        UrcState state;
        std::string caller = "-";
        const bool consumed =
            handle_unsolicited(state, "  " + c.line + "\r", [&](const std::string& n) { caller = n; });
        EXPECT_EQ(consumed, c.consumed) << c.line;
        EXPECT_EQ(state.hang_up, c.hang_up) << c.line;
        EXPECT_EQ(std::vector<uint32_t>(state.pending_reads.begin(), state.pending_reads.end()), c.pending)
            << c.line;
        EXPECT_EQ(caller, c.caller) << c.line;
    }
}

TEST(ModemUnsolicited, EveryAnnouncedIndexIsKeptOnce) {
    UrcState state;
    for (const char* line : {"+CMTI: \"SM\",3", "+CMTI: \"SM\",4", "+CMTI: \"SM\",3"})
        EXPECT_TRUE(handle_unsolicited(state, line, {}));
    EXPECT_EQ(state.take_pending(), 3u);
    EXPECT_EQ(state.take_pending(), 4u);
    EXPECT_FALSE(state.take_pending());
    for (uint32_t i = 0; i < 1000; ++i) state.add_pending(i);
    EXPECT_EQ(state.pending_reads.size(), UrcState::kMaxPendingReads);
}

TEST(ModemSmsHeader, SenderAndBodyLength) {
    auto plain = parse_cmgr_header("+CMGR: \"REC UNREAD\",\"+3725551234\",,\"24/01/31,10:00:00+08\"");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->sender, "3725551234");
    EXPECT_FALSE(plain->body_chars);

    auto shown = parse_cmgr_header(
        "+CMGR: \"REC UNREAD\",\"+372 5551234\",,\"24/01/31,10:00:00+08\",145,4,0,0,\"+3725099000\",145,12");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->sender, "3725551234");
    EXPECT_EQ(shown->body_chars, 12u);
    auto ucs2 = parse_cmgr_header(
        "+CMGR: \"REC READ\",\"+3725551234\",,\"24/01/31,10:00:00+08\",145,4,0,8,\"+3725099000\",145,6");
    EXPECT_EQ(ucs2->body_chars, 12u);
    auto absurd = parse_cmgr_header("+CMGR: \"REC READ\",\"1\",,\"t\",145,4,0,0,\"2\",145,99999999");
    EXPECT_FALSE(absurd->body_chars);
    EXPECT_EQ(parse_cmgr_header("+CMGR: \"REC READ\"")->sender, "");
    EXPECT_FALSE(parse_cmgr_header("hello"));

    auto listed = parse_cmgl_header("+CMGL: 2,\"REC UNREAD\",\"+3725551234\",,\"24/01/31,10:00:00+08\",145,5");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->index, 2u);
    EXPECT_EQ(listed->body_chars, 5u);
    EXPECT_FALSE(parse_cmgl_header("+CMGL: x,\"REC READ\""));
}

TEST(ModemSmsSanitize, Requests) {
    std::vector<std::string> printed;
    auto print = [&](std::string_view l) { printed.emplace_back(l); };
    auto req = [](std::string number, std::string text) { return Value{{"number", number}, {"text", text}}; };

    auto spaced = sanitize_sms(req(" +372 555 1234 ", " hello\nthere "), print);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->number, "+3725551234");
    EXPECT_EQ(spaced->text, "hello\nthere");
    EXPECT_TRUE(printed.empty());

    for (const char* bad : {"37a5", "#123", "+", "\"123\"", "1+2", ""})
        EXPECT_FALSE(sanitize_sms(req(bad, "x"), print)) << bad;
    EXPECT_FALSE(sanitize_sms(req("123", "   "), print));
    EXPECT_FALSE(sanitize_sms(Value{{"number", 123}, {"text", "x"}}, print));
    EXPECT_FALSE(sanitize_sms(Value{{"number", "123"}}, print));

    auto long_text = sanitize_sms(req("123", std::string(161, 'a')), print);
    EXPECT_EQ(long_text->text, std::string(160, 'a'));
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0],
              "[modem] sms text sanitized: to=123 len=161 sent_len=160 replaced=false truncated=true\n");

    printed.clear();
    auto replaced = sanitize_sms(req("123", "\xC3\x95\xC5\xA1\xF0\x9F\x98\x80\xC3\x84\x1A\x1B"), print);
    EXPECT_EQ(replaced->text, "Os?A??");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "[modem] sms text sanitized: to=123 len=6 sent_len=6 replaced=true truncated=false\n");
}

// A modem worker stepped by hand: take() gives the requests posted since.
struct Taken final : DeviceHandler<SmsRequest> {
    std::vector<SmsRequest> requests;
    DeviceWorker<SmsRequest> worker{*this, {.name = "modem-test", .capacity = 8}};
    void on_command(SmsRequest r) override { requests.push_back(std::move(r)); }
    std::vector<SmsRequest> take() {
        worker.step(false);
        return std::exchange(requests, {});
    }
};

TEST(ModemSmsOutgoing, CallbackAcceptsObjectsAndJsonText) {
    Taken taken;
    set_sms_sender(taken.worker.poster());
    for (const Value& ignored : {Value(nullptr), Value(5), Value::parse("[1]"), Value("[1]"), Value("  "),
                                 Value("{not json"), Value(true)}) {
        modem_sms_outgoing(ignored);
        EXPECT_TRUE(taken.take().empty()) << ignored.dump();
    }
    modem_sms_outgoing(Value(R"( {"number":"+3725551234","text":"hi"} )"));
    auto got = taken.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (SmsRequest{"+3725551234", "hi"}));
    modem_sms_outgoing(Value{{"number", "5"}, {"text", "yo"}});
    got = taken.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "yo");

    // A replaced sending end: requests go to the new one only.
    Taken next;
    set_sms_sender(next.worker.poster());
    modem_sms_outgoing(Value{{"number", "6"}, {"text", "yo"}});
    EXPECT_TRUE(taken.take().empty());
    EXPECT_EQ(next.take().size(), 1u);
}

}  // namespace
}  // namespace tavik::modem

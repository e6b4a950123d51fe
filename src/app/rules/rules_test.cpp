// The rules engine inside one process: the model library running, timers
// driven by hand, log records and console lines captured.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <chronel/chronel.hpp>
#include <statra/store.hpp>

#include "common/clock.hpp"
#include "json/json.hpp"
#include "loggers/logger.hpp"
#include "rules/follow.hpp"
#include "rules/if_then.hpp"
#include "rules/rule_table.hpp"
#include "rules/then_expr.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/quiet_model.hpp"

namespace tavik::rules {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The parts of a log record the tests compare. PrintTo lets GoogleTest show readable text when two
// lists differ.
struct Logged {
    std::optional<std::uint64_t> id;
    std::string message;
    friend bool operator==(const Logged&, const Logged&) = default;
    friend void PrintTo(const Logged& l, std::ostream* os) {
        *os << "{" << (l.id ? std::to_string(*l.id) : "none") << ", " << l.message << "}";
    }
};

// Taking also empties the capture, so the tests call this with the result dropped to discard what
// earlier steps logged.
std::vector<Logged> take_log() {
    std::vector<Logged> log;
    for (const auto& r : test_support::LogCapture::get().take()) log.push_back({r.id, r.message});
    return log;
}

// Registered during static initialisation, before main runs, as GoogleTest needs for a global
// environment; GoogleTest owns the object. The empty subscriber on "/settle" gives the writes of
// settle() a callback to be delivered to.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new test_support::QuietModel(
    [] { test_support::LogCapture::get(); }, [] { statra::store_subscribe("/settle", [](auto&&...) {}); }));

// Here json is nlohmann's type, which hides the project's json namespace; that is why the latter
// is spelled tavik::json further down.
json parse(const char* text) { return json::parse(text); }

// Returns once the writes that callbacks made in reply, up to a few levels
// deep, have been delivered too: each forced write passes through the
// dispatcher behind what is already queued there.
void settle() {
    for (int i = 0; i < 4; ++i) (void)statra::store_set("/settle", i, true, statra::ChangeOrigin::rest());
}

// A failed ASSERT in a void helper leaves the helper but not the calling test: the settling is
// skipped and the test goes on, marked as failed.
void put(const std::string& path, json value, bool force = false) {
    auto r = statra::store_set(path, std::move(value), force, statra::ChangeOrigin::rest());
    ASSERT_TRUE(r.ok()) << r.error();
    settle();
}

// A missing path reads as the string "<absent>", so one EXPECT_EQ covers both a value and its
// absence. Writing null removes a value, so a path set to null reads as absent too.
json at(const std::string& path) {
    auto v = statra::store_get(path);
    return v ? *v : json("<absent>");
}

// Fails only when the text is not an array; a single bad rule shows up in the log instead. Rules
// loaded by earlier tests stay in the table with their subscriptions and timers, so each test uses
// ids and paths of its own.
void load(const char* rules) {
    auto r = rules_start_from(parse(rules));
    ASSERT_TRUE(r.ok()) << r.error();
}

// Console lines printed while fn runs (the model's callbacks included: a
// waiting write returns after them).
template <class F>
std::string console_of(F fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------

TEST(Conditions, Table) {
    // Values are given as JSON text to keep their number type. Plain numbers compare across types
    // and with a small tolerance: 1.00000000001 equals 1, but 1.0001 does not. Inside arrays the
    // type counts, so [1.0] is not [1]. The pair -1 and 18446744073709551615 has the same 64 bits
    // and must still differ. The text "11" is not turned into a number for an ordering test.
    const struct {
        IfOp op;
        const char* actual;
        const char* expected;  // nullptr: absent
        bool holds;
    } cases[] = {
        {IfOp::Equal, "1.0", "1", true},
        {IfOp::Equal, "1.00000000001", "1", true},
        {IfOp::Equal, "1.0001", "1", false},
        {IfOp::Equal, "1", "\"1\"", false},
        {IfOp::Equal, "[1.0]", "[1]", false},
        {IfOp::Equal, "[1]", "[1]", true},
        {IfOp::Equal, "{\"a\":\"x\"}", "{\"a\":\"x\"}", true},
        {IfOp::Equal, "\"On\"", "\"on\"", false},
        {IfOp::Equal, "-1", "18446744073709551615", false},
        {IfOp::Equal, "true", nullptr, false},
        {IfOp::More, "\"11\"", "10", false},
        {IfOp::More, "11", "10", true},
        {IfOp::More, "10", "10", false},
        {IfOp::MoreEqual, "10", "10.0", true},
        {IfOp::Less, "-5", "0", true},
        {IfOp::LessEqual, "0.5", "0", false},
        {IfOp::Less, "1", nullptr, false},
        {IfOp::Change, "null", nullptr, true},
        {IfOp::Change, "1", "2", true},
    };
    for (const auto& c : cases) {
        // Absent is an empty optional, not a JSON null; apart from Change, the operators tested
        // without an expected value do not hold.
        std::optional<json> expected;
        if (c.expected) expected = parse(c.expected);
        EXPECT_EQ(condition_holds(c.op, parse(c.actual), expected), c.holds)
            << static_cast<int>(c.op) << " " << c.actual << " " << (c.expected ? c.expected : "absent");
    }
}

TEST(Settings, ErrorsAreLoggedAndOtherRulesStart) {
    // A value that is not an array fails the whole call before the table is touched, and the error
    // goes to the caller instead of the log.
    EXPECT_EQ(rules_start_from(json::object()).error(),
              "Expected an array of rule objects: invalid type: map, expected a sequence");
    EXPECT_TRUE(take_log().empty());

    take_log();
    // Each broken element fails in a way of its own. An element whose id reads as a non-negative
    // integer is logged under that id, the others under their zero-based index: the second element
    // gives index[1]. 4294967296 is one more than a u32 holds, yet still serves as the id in the
    // log. The 8 in [true, 8] does not, because the hint is read from objects only.
    load(R"J([
        {"id": 7, "enabled": true},
        {"enabled": true},
        {"id": 4294967296, "enabled": true, "conf": {"type": "follow", "items": []}},
        {"id": -1, "enabled": true},
        {"id": 1.5, "enabled": true},
        "rule",
        [true, 8],
        {"id": 9, "enabled": true, "conf": {"type": "folow"}},
        {"id": 10, "enabled": true, "conf": {"type": "ifThen", "if": [{"op": "above", "pointer": "/x"}], "then": []}},
        {"id": 11, "enabled": true, "conf": {"type": "ifThen", "if": [], "then": [{"op": "set", "switchbackDurationMs": 4294967296}]}},
        {"id": 3, "enabled": true, "conf": {"type": "follow", "items": [{"followPath": "/s1/a", "targetPath": "/s1/b"}]}},
        {"id": 3, "enabled": false, "conf": {"type": "follow", "items": []}},
        {"id": 3, "enabled": true, "conf": {"type": "follow", "items": [{"followPath": "/s1/a", "targetPath": "/s1/c"}]}},
        {"id": 12, "enabled": true, "conf": ["follow", [["/s1/a", "/s1/d"]]]},
        {"id": 13, "enabled": true, "conf": {"type": "follow", "items": [["/s1/a"]]}}
    ])J");
    // Parse errors come in array order. The record for id 3 is last, after that of the later
    // element 13, because duplicates are reported once the whole array is read. Three copies of
    // the id give one record.
    const std::vector<Logged> want = {
        {7, "[rules] Failed to deserialize rule: missing field `conf`"},
        {std::nullopt, "[rules] index[1]: Failed to deserialize rule: missing field `id`"},
        {4294967296u, "[rules] Failed to deserialize rule: invalid value: integer `4294967296`, expected u32"},
        {std::nullopt, "[rules] index[3]: Failed to deserialize rule: invalid value: integer `-1`, expected u32"},
        {std::nullopt, "[rules] index[4]: Failed to deserialize rule: invalid type: floating point `1.5`, expected u32"},
        {std::nullopt, "[rules] index[5]: Failed to deserialize rule: invalid type: string \"rule\", expected struct Rule"},
        {std::nullopt, "[rules] index[6]: Failed to deserialize rule: invalid length 3, expected struct Rule with 4 elements"},
        {9, "[rules] Failed to deserialize rule: unknown variant `folow`, expected one of `ifThen`, `follow`, "
            "`virtual`, `pulseEmitter`, `lua`"},
        {10, "[rules] Failed to deserialize rule: unknown variant `above`, expected one of `equal`, `moreEqual`, "
             "`more`, `lessEqual`, `less`, `change`"},
        {11, "[rules] Failed to deserialize rule: invalid value: integer `4294967296`, expected u32"},
        {13, "[rules] Failed to deserialize rule: invalid length 1, expected struct FollowConfig with 2 elements"},
        {3, "[rules] two rules share this id; neither is started"},
    };
    EXPECT_EQ(take_log(), want);
    {
        // The callbacks use the table on the dispatcher thread, so the test takes the lock as
        // well. The block ends before the next write, whose callbacks need that lock; keeping it
        // while waiting for them would block both sides.
        std::lock_guard lock(rule_table().mu);
        EXPECT_FALSE(rule_table().rules.count(3));
        EXPECT_TRUE(rule_table().rules.count(12));
    }
    // Rule 12, given in the array form, runs; the shared id 3 runs neither copy.
    put("/s1/a", 5);
    EXPECT_EQ(at("/s1/d"), 5);
    EXPECT_EQ(at("/s1/b"), "<absent>");
    EXPECT_EQ(at("/s1/c"), "<absent>");
}

TEST(IfThen, FiresOnTheSecondValueUnlessIgnoreLastValue) {
    // Rules 100 and 101 differ in ignoreLastValue and in the counter they raise. The get with a
    // default of 0 lets a counter start from nothing, so "<absent>" means that the rule has not
    // fired at all.
    load(R"J([
        {"id": 100, "enabled": true, "conf": {"type": "ifThen",
            "if": [{"op": "change", "pointer": "/t1/in"}],
            "then": [{"op": "set", "pointer": "/t1/count", "value": "get((\"/t1/count\", 0)) + 1"}]}},
        {"id": 101, "enabled": true, "conf": {"type": "ifThen", "ignoreLastValue": true,
            "if": [{"op": "change", "pointer": "/t1/in"}],
            "then": [{"op": "set", "pointer": "/t1/count2", "value": "get((\"/t1/count2\", 0)) + 1"}]}},
        {"id": 102, "enabled": false, "conf": {"type": "ifThen", "ignoreLastValue": true,
            "if": [{"op": "change", "pointer": "/t1/in"}],
            "then": [{"op": "set", "pointer": "/t1/disabled", "value": 1}]}}
    ])J");
    // The path had no value before, so rule 100 has no old value to go by and stays quiet, while
    // rule 101 counts this first write.
    put("/t1/in", 1);
    EXPECT_EQ(at("/t1/count"), "<absent>");
    EXPECT_EQ(at("/t1/count2"), 1);
    put("/t1/in", 2);
    EXPECT_EQ(at("/t1/count"), 1);
    EXPECT_EQ(at("/t1/count2"), 2);
    // From an object to a number: the old value is an object, so rule 100 does not fire.
    put("/t1/in", json::object({{"a", 1}}));
    // Read afresh after the object was written, so the test does not depend on whether the step
    // from 2 to an object was counted. What matters is that the step back to 3 adds nothing.
    const json before = at("/t1/count");
    put("/t1/in", 3);
    EXPECT_EQ(at("/t1/count"), before);
    // A forced write of the same value is a change event too.
    put("/t1/in", 3, true);
    EXPECT_EQ(at("/t1/count"), before.get<int>() + 1);
    // Rule 102 would have fired on each of these changes had its enabled flag been ignored.
    EXPECT_EQ(at("/t1/disabled"), "<absent>");
}

TEST(IfThen, ChecksEntriesAndActions) {
    // The position in "then" is the number in the messages below: the bare word is then[2], the
    // tuple is then[18]. Faulty actions stand between good ones on purpose, since a failing action
    // must not keep the later ones from running. The raw string needs its J delimiter because the
    // expressions themselves contain a parenthesis followed by a quote.
    load(R"J([
        {"id": 110, "enabled": true, "conf": {"type": "ifThen",
            "check": [{"op": "equal", "pointer": "/t2/enabled", "value": true}],
            "if": [{"op": "more", "pointer": "/t2/in", "value": 10}],
            "then": [
                {"op": "set", "pointer": "/t2/sum", "value": "1 + 2"},
                {"op": "set", "pointer": "/t2/word", "value": "\"on\""},
                {"op": "set", "pointer": "/t2/bare", "value": "on"},
                {"op": "set", "pointer": "/t2/digits", "value": "42"},
                {"op": "set", "pointer": "/t2/raw", "value": {"k": [1]}},
                {"op": "set", "value": 1},
                {"op": "set", "pointer": "/t2/none"},
                {"op": "toggle", "pointer": "/t2/flag"},
                {"op": "toggle", "pointer": "/t2/sum"},
                {"op": "toggle", "pointer": "/t2/missing"},
                {"op": "evalexpr"},
                {"op": "evalexpr", "value": 5},
                {"op": "evalexpr", "value": "set(\"/t2/e1\", 1, true), set(\"/t2/e2\", 2, true)"},
                {"op": "evalexpr", "value": "set(\"/t2/e3\", 3, true); set(\"/t2/e4\", 4, true)"},
                {"op": "set", "pointer": "/t2/copy", "value": "${/t2/in}"},
                {"op": "set", "pointer": "/t2/fromobj", "value": "${/t2/obj}"},
                {"op": "set", "pointer": "/t2/objget", "value": "get(\"/t2/obj\")"},
                {"op": "set", "pointer": "/t2/nan", "value": "str_to_f64(\"abc\")"},
                {"op": "set", "pointer": "/t2/tuple", "value": "1, 2"}
            ]}}
    ])J");
    // Gives "/t2/in" a number as its old value, which this rule needs to fire, as it does not set
    // ignoreLastValue. The 7 at "/t2/nan" tells "nothing written" from "written as null", which
    // would remove it.
    put("/t2", {{"enabled", false}, {"flag", true}, {"in", 0}, {"obj", {{"a", 1}}}, {"nan", 7}});
    // 11 is more than 10, so the "if" entry holds and the check alone keeps the rule from acting.
    put("/t2/in", 11);
    EXPECT_EQ(at("/t2/sum"), "<absent>");  // the check does not hold

    put("/t2/enabled", true);
    // Drops earlier records, so the list compared below holds just those of the run with 12.
    take_log();
    const std::string out = console_of([] { put("/t2/in", 12); });
    // The text "1 + 2" is evaluated before it is written. The toggle at then[8] later meets this
    // 3, which is not a boolean, and leaves it alone.
    EXPECT_EQ(at("/t2/sum"), 3);
    EXPECT_EQ(at("/t2/word"), "on");
    // Without inner quotes, on is a name the expression cannot resolve. The entry before it, with
    // the quotes, yields the text.
    EXPECT_EQ(at("/t2/bare"), "<absent>");
    EXPECT_EQ(at("/t2/digits"), 42);
    // The digits come out of the evaluator as an integer and are stored as one, neither as text
    // nor as a float.
    EXPECT_TRUE(at("/t2/digits").is_number_unsigned());
    EXPECT_EQ(at("/t2/raw"), parse(R"({"k":[1]})"));
    EXPECT_EQ(at("/t2/none"), "<absent>");
    EXPECT_EQ(at("/t2/flag"), false);
    // Both calls joined by a comma run, although their tuple result then counts as an error,
    // logged for then[12]. Joined by a semicolon, as for e3 and e4, the same kind of pair gives no
    // error.
    EXPECT_EQ(at("/t2/e1"), 1);
    EXPECT_EQ(at("/t2/e2"), 2);
    EXPECT_EQ(at("/t2/e3"), 3);
    EXPECT_EQ(at("/t2/e4"), 4);
    EXPECT_EQ(at("/t2/copy"), 12);
    // An object put in for a placeholder starts with a brace, which the expression parser rejects
    // at position 0.
    EXPECT_EQ(at("/t2/fromobj"), "<absent>");
    EXPECT_EQ(at("/t2/objget"), "<absent>");  // empty is written as null: nothing there
    EXPECT_EQ(at("/t2/nan"), 7);               // a failed conversion writes nothing
    EXPECT_EQ(at("/t2/tuple"), "<absent>");
    // Errors of "set" actions are looked for on the console, those of "evalexpr" actions in the
    // log under the rule's id. The lists below follow that split.
    for (const char* line : {
             "[rules if-then] Error: then[2]: Failed to evaluate expression: unknown name 'on' at position 0\n",
             "[rules if-then] Error: Pointer is empty\n",
             "[rules if-then] Error: then[15]: Failed to evaluate expression: unexpected character '{' at position 0\n",
             "[rules if-then] Failed to convert string to f64: invalid float literal\n",
             "[rules if-then] Error: then[17]: the value is not a number; nothing written\n",
             "[rules if-then] Error: then[18]: Failed to parse Eval Value\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    const std::vector<Logged> want = {
        {110, "then[10]: rule body is missing"},
        {110, "then[11]: rule body is not a string"},
        {110, "then[12]: Failed to parse Eval Value"},
    };
    EXPECT_EQ(take_log(), want);

    // A missing check path stops the rule.
    put("/t2/sum", 0);
    // Writing null removes the path, so the check has nothing to compare. The 0 written before
    // serves as a marker: had the rule run, the sum would be 3 again.
    put("/t2/enabled", nullptr);
    put("/t2/in", 13);
    EXPECT_EQ(at("/t2/sum"), 0);
}

TEST(IfThen, EntriesOnOnePathAndTheirValues) {
    // The three rules cover two equal entries on one path, two entries with different values on
    // one path, and entries on different paths. Each counter shows how often its rule's actions
    // ran.
    load(R"J([
        {"id": 120, "enabled": true, "conf": {"type": "ifThen", "ignoreLastValue": true,
            "if": [{"op": "change", "pointer": "/t3/in"}, {"op": "change", "pointer": "/t3/in"}],
            "then": [{"op": "set", "pointer": "/t3/n", "value": "get((\"/t3/n\", 0)) + 1"}]}},
        {"id": 121, "enabled": true, "conf": {"type": "ifThen", "ignoreLastValue": true,
            "if": [{"op": "equal", "pointer": "/t3/in", "value": 1}, {"op": "equal", "pointer": "/t3/in", "value": 2}],
            "then": [{"op": "set", "pointer": "/t3/m", "value": "get((\"/t3/m\", 0)) + 1"}]}},
        {"id": 122, "enabled": true, "conf": {"type": "ifThen", "ignoreLastValue": true,
            "if": [{"op": "change", "pointer": "/t3/other"}, {"op": "equal", "pointer": "/t3/in", "value": 1}],
            "then": [{"op": "set", "pointer": "/t3/o", "value": "get((\"/t3/o\", 0)) + 1"}]}}
    ])J");
    // Two subscriptions times two matching entries make 4 runs for rule 120. For rule 121 just the
    // entry for 1 matches, so its actions run once.
    put("/t3/in", 1);
    // Two entries on one path: two subscriptions, each testing both entries.
    EXPECT_EQ(at("/t3/n"), 4);
    // Different values: each subscription tests only its own entry.
    EXPECT_EQ(at("/t3/m"), 1);
    // Now the entry for 2 matches and raises the counter of rule 121 from 1 to 2, while rule 122
    // has no entry for this value.
    put("/t3/in", 2);
    EXPECT_EQ(at("/t3/m"), 2);
    // Only entries on the changed path count.
    EXPECT_EQ(at("/t3/o"), 1);
    // "/t3/in" is 2 by now, so the other entry of rule 122 does not hold. It fires all the same:
    // one matching entry is enough, and the entries are not joined by "and".
    put("/t3/other", true);
    EXPECT_EQ(at("/t3/o"), 2);
}

TEST(IfThen, SwitchBack) {
    // Rules 130 and 131 write the same path with delays of 50 ms and 5 ms, so the second can
    // replace a pending switch-back of the first. Rule 132 aims at "/persist", where a plain
    // number is refused.
    load(R"J([
        {"id": 130, "enabled": true, "conf": {"type": "ifThen", "ignoreLastValue": true,
            "if": [{"op": "equal", "pointer": "/t4/go", "value": 1}],
            "then": [{"op": "set", "pointer": "/t4/out", "value": true, "switchbackDurationMs": 50},
                     {"op": "set", "pointer": "/t4/absent", "value": true, "switchbackDurationMs": 50}]}},
        {"id": 131, "enabled": true, "conf": {"type": "ifThen", "ignoreLastValue": true,
            "if": [{"op": "equal", "pointer": "/t4/go", "value": 2}],
            "then": [{"op": "set", "pointer": "/t4/out", "value": "\"second\"", "switchbackDurationMs": 5}]}},
        {"id": 132, "enabled": true, "conf": {"type": "ifThen", "ignoreLastValue": true,
            "if": [{"op": "equal", "pointer": "/t4/go", "value": 3}],
            "then": [{"op": "set", "pointer": "/persist", "value": 1, "switchbackDurationMs": 5}]}}
    ])J");
    // A switch-back needs a value to return to. This path gets one, while "/t4/absent" is left
    // without on purpose.
    put("/t4/out", false);
    put("/t4/go", 1);
    EXPECT_EQ(at("/t4/out"), true);
    EXPECT_EQ(at("/t4/absent"), "<absent>");  // no value to return to: nothing done
    // One step of the timer clock is 11 ms. Four steps make 44 ms, still short of the 50 ms delay,
    // so the value must stay switched.
    chronel::process_expirations(4);           // 44 ms
    EXPECT_EQ(at("/t4/out"), true);
    // A second switch-back on the path restarts the delay and keeps the first saved value.
    put("/t4/go", 2);
    // At this moment the path held true, the value from the first switch. Had that been saved, the
    // path would end at true instead of the original false.
    EXPECT_EQ(at("/t4/out"), "second");
    chronel::process_expirations(1);  // the 10 ms minimum: restored
    EXPECT_EQ(at("/t4/out"), false);
    chronel::process_expirations(10);  // the first timer was cancelled: nothing more
    EXPECT_EQ(at("/t4/out"), false);

    // A stale timer (cancelled while firing) leaves the newer switch-back alone.
    put("/t4/go", 0);
    put("/t4/go", 1);
    chronel::TimerId current = 0;
    {
        // The table is shared with the callbacks, so its lock is needed, and it is released before
        // switchback_write is called. If no switch-back were pending, at() would throw and fail
        // the test.
        std::lock_guard lock(switchback_table().mu);
        current = switchback_table().pending.at("/t4/out").timer_id;
    }
    // The made-up timer id differs from the pending one, as an already replaced timer's would, so
    // "stale" must not reach the path.
    switchback_write(current + 1000, SwitchbackState{json("stale"), 130, "/t4/out", false});
    EXPECT_EQ(at("/t4/out"), true);
    // Five steps make 55 ms, past the 50 ms of rule 130, so the real timer fires and restores
    // false.
    chronel::process_expirations(5);
    EXPECT_EQ(at("/t4/out"), false);

    // Gives "/persist" a value to return to; without one the action would be dropped as for
    // "/t4/absent", and no refusal would be logged.
    put("/persist", json::object());
    take_log();
    put("/t4/go", 3);
    EXPECT_EQ(take_log(), (std::vector<Logged>{{132, "[rules] persist write refused: persist root must be an object of tables"}}));
}

// Switch-backs set on the model's dispatcher thread while their timers fire on
// another: a new switch-back replaces one whose callback may be running right
// then. Many paths per rule make the two meet often.
TEST(IfThen, SwitchBacksRacingTheirTimersNeitherStallNorLoseTheValue) {
    // Each round sets up to 16 switch-backs in one callback, which gives the timer thread many
    // chances to fire one while it is being replaced.
    constexpr int kPaths = 16;
    constexpr int kRounds = 200;
    // Far beyond what the rounds take; past it the threads wait for each other.
    constexpr auto kStalled = 120s;
    std::string then;
    for (int i = 0; i < kPaths; ++i) {
        // Sets the value each switch-back has to return to, checked for at the end.
        put(fmt::format("/t9/o{}", i), false);
        // Doubled braces are literal ones for fmt. The first placeholder is the comma between
        // actions, empty for the first of them.
        then += fmt::format(R"J({}{{"op": "set", "pointer": "/t9/o{}", "value": true, "switchbackDurationMs": 10}})J",
                            i == 0 ? "" : ",", i);
    }
    load(fmt::format(R"J([{{"id": 190, "enabled": true, "conf": {{"type": "ifThen", "ignoreLastValue": true,
        "if": [{{"op": "change", "pointer": "/t9/go"}}], "then": [{}]}}}}])J",
                     then)
             .c_str());

    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        // Each step advances the clock by 11 ms, more than the 10 ms delay, so a switch-back is
        // due on the next step after it is set. The upper limit lets the thread end even if stop
        // is not set.
        for (int i = 0; i < 10'000'000 && !stop.load(); ++i) chronel::process_expirations(1);
    });
    std::atomic<int> rounds{0};
    std::thread setter([&] {
        // Each round writes a new number, so it counts as a change without force. The first round
        // has no old value, which ignoreLastValue allows.
        for (int i = 0; i < kRounds; ++i) {
            (void)statra::store_set("/t9/go", i, false, statra::ChangeOrigin::rest());
            // Stored after the write has returned, so the count stands still when a callback is
            // stuck.
            rounds.store(i + 1);
        }
    });
    // The steady clock keeps this limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + kStalled;
    while (rounds.load() < kRounds && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (rounds.load() < kRounds) {
        // The stalled threads cannot be joined, nor can later tests run.
        std::fprintf(stderr, "switch-backs stalled after %d of %d rounds\n", rounds.load(), kRounds);
        // Joining would wait forever, and destroying a joinable std::thread ends in
        // std::terminate. _Exit leaves at once without running destructors.
        std::_Exit(1);
    }
    // The setter has made its last write by now, since the count has reached kRounds. The ticker
    // still runs and must see the flag before it can be joined.
    stop = true;
    setter.join();
    ticker.join();
    // What is left fires within one deadline per path.
    for (int i = 0; i <= kPaths; ++i) chronel::process_expirations(1);
    settle();
    // A switch-back that saved the value in place when it replaced another would have saved true,
    // and the path would be stuck there.
    for (int i = 0; i < kPaths; ++i) EXPECT_EQ(at(fmt::format("/t9/o{}", i)), false) << i;
}

TEST(Expressions, PlaceholdersAndFunctions) {
    // "str" holds a quote followed by a set call: pasted in unescaped, it would run as code. "big"
    // is the largest 64-bit unsigned number, beyond the signed range, and "nl" holds a real line
    // break.
    put("/e", {{"num", 4},
               {"str", "a\",set(\"/e/hacked\",1,true),\""},
               {"nl", "x\ny"},
               {"obj", {{"k", 1}}},
               {"big", 18446744073709551615u},
               {"neg", -3},
               {"f", 1.5},
               {"word", "hi"}});
    // Results are compact JSON, so text keeps its quotes. The big number comes back as a float,
    // with or without a placeholder. A default in get stands in for a missing path but not for an
    // object, which gives null. An unclosed placeholder at the end is no error: "1 + 2 ${/e/num"
    // gives 3. For "/persist" the refusal comes before the complaint about the third argument,
    // which is no boolean either.
    const struct {
        const char* text;
        const char* want;  // compact JSON, or the error
    } cases[] = {
        {"${/e/num} + 1", "5"},
        {"${/e/word} + \"!\"", "\"hi!\""},
        {"${/e/word} + 1", "then[0]: Failed to evaluate expression: expected a number or a string, got string \"hi\""},
        {"${/e/str}", "\"a\\\",set(\\\"/e/hacked\\\",1,true),\\\"\""},
        {"${/e/nl}", "then[0]: Failed to evaluate expression: unsupported escape '\\n' in string at position 2"},
        {"${/e/missing}", "The path '/e/missing' is not accessible."},
        {"$5", "Failed to substitute the placeholder"},
        {"${e}", "Failed to substitute the placeholder"},
        {"$", "Failed to substitute the placeholder"},
        {"1 + 2 ${/e/num", "3"},
        {"${/e/neg} * 2", "-6"},
        {"${/e/big}", "1.8446744073709552e19"},
        {"get(\"/e/big\")", "1.8446744073709552e19"},
        {"get(\"/e/f\")", "1.5"},
        {"get(\"/e/obj\")", "null"},
        {"get((\"/e/missing\", 0))", "0"},
        {"get(\"/e/missing\")", "null"},
        {"get((\"/e/obj\", 0))", "null"},
        {"get(1)", "then[0]: Failed to evaluate expression: expected a path string, got integer 1"},
        {"get((\"/e/num\", 1, 2))",
         "then[0]: Failed to evaluate expression: expected a path or a tuple of 2 arguments, got tuple of 3"},
        {"str_to_f64(\"2.5\")", "2.5"},
        {"str_to_f64(\"-1e3\")", "-1000.0"},
        {"str_to_f64(\"inf\")", "null"},
        {"str_to_f64(2)", "then[0]: Failed to evaluate expression: expected a string, got integer 2"},
        {"ts_ms() > 1600000000000", "true"},
        {"set(\"/e/w1\", 1.5, true)", "null"},
        {"set(\"/e/w2\", (1, 2), true)", "null"},
        {"set(\"/e/w3\", 1, true, false)", "null"},
        {"set(\"/e/w4\", 1, 1)", "then[0]: Failed to evaluate expression: expected a boolean, got integer 1"},
        {"set(\"/persist\", 1, 1)",
         "then[0]: Failed to evaluate expression: [rules] persist write refused: persist root must be an object of tables"},
        {"set(\"/e/w5\", 1)", "then[0]: Failed to evaluate expression: expected a tuple of 3 or 4 arguments, got tuple of 2"},
        {"set(\"/e/w6\", 6, false, true)", "null"},
        {"set(\"/e/w7\", str_to_f64(\"x\"), true)", "null"},
        {"1, 2", "then[0]: Failed to parse Eval Value"},
    };
    // A value to lose: the failed conversion in the w7 case must neither replace it nor remove it.
    put("/e/w7", 7);
    for (const auto& c : cases) {
        // The second argument is the action's position, which appears as then[0] in the expected
        // errors.
        auto r = eval_then_expression(c.text, 0);
        EXPECT_EQ(r ? tavik::json::to_compact(r->value) : r.error(), c.want) << c.text;
    }
    // Shows that the set call hidden in the "str" value stayed text.
    EXPECT_EQ(at("/e/hacked"), "<absent>");
    EXPECT_EQ(at("/e/w1"), 1.5);
    EXPECT_EQ(at("/e/w2"), "<absent>");  // a tuple is written as null
    EXPECT_EQ(at("/e/w3"), "<absent>");
    EXPECT_EQ(at("/e/w4"), "<absent>");
    EXPECT_EQ(at("/e/w6"), 6);
    EXPECT_EQ(at("/e/w7"), 7);  // a failed conversion writes nothing

    // A forced set of an equal value is a change for subscribers.
    auto events = std::make_shared<std::atomic<int>>(0);
    statra::store_subscribe("/e/w6", [events](auto&&...) { ++*events; });
    ASSERT_TRUE(eval_then_expression("set(\"/e/w6\", 6, true)", 0).ok());
    ASSERT_TRUE(eval_then_expression("set(\"/e/w6\", 6, false)", 0).ok());
    // The forced write gives the one event. The second write repeats the same value without force
    // and gives none.
    EXPECT_EQ(events->load(), 1);
}

TEST(Expressions, FloatTexts) {
    // Stricter than strtod, which skips leading spaces and reads hex: " 1" and "0x10" are errors
    // here. Range is no error: 1e400 becomes inf and 1e-400 becomes 0, while 2e-310, below the
    // normal range of a double, keeps its value.
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"2.5", "2.5"}, {"+3", "3"}, {"-0.5", "-0.5"}, {".5", "0.5"}, {"5.", "5"}, {"1e3", "1000"},
        {"1E-2", "0.01"}, {"INF", "inf"}, {"-Infinity", "-inf"}, {"nan", "nan"}, {"1e400", "inf"}, {"1e-400", "0"}, {"2e-310", "2e-310"},
        {"", "cannot parse float from empty string"}, {" 1", "invalid float literal"}, {"1 ", "invalid float literal"},
        {"abc", "invalid float literal"}, {"1e", "invalid float literal"}, {".", "invalid float literal"},
        {"0x10", "invalid float literal"}, {"--1", "invalid float literal"}, {"infinit", "invalid float literal"},
    };
    for (const auto& c : cases) {
        auto r = expr::parse_f64(c.text);
        // fmt prints the shortest text that reads back as the same number, so "5." shows as 5 and
        // "1e3" as 1000.
        EXPECT_EQ(r ? fmt::format("{}", *r) : r.error(), c.want) << c.text;
    }
}

// Puts a temporary directory at the front of PATH, so that a script looked up by name is found
// there first. Before script() is called the directory has no such file, which the first case of
// the test uses.
class ScriptDir {
public:
    ScriptDir() {
        // Copied into a string before setenv runs, because setenv may invalidate the pointer
        // getenv returned. The fallback covers an environment without PATH.
        old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    // Runs before the members are destroyed, so PATH no longer names the temporary directory when
    // tmp_ goes away.
    ~ScriptDir() {
        ::setenv("PATH", old_path_.c_str(), 1);
    }
    // The mode makes the file executable. Each call uses the same file name, so a later script
    // takes the place of the earlier one.
    void script(const std::string& body) { tmp_.write("tavik_app_script.sh", "#!/bin/sh\n" + body, 0755); }

private:
    // Must stay declared before dir_, which is initialised from it; members are set up in order of
    // declaration.
    test_support::TempDir tmp_{"rules-script"};
    std::string dir_ = tmp_.path();
    std::string old_path_;
};

TEST(Expressions, RunScript) {
    ScriptDir dir;
    // Returns the error text in place of a value, so one EXPECT_EQ covers both outcomes. Position
    // 1 gives the then[1] in the messages.
    auto eval = [](const char* text) {
        auto r = eval_then_expression(text, 1);
        return r ? tavik::json::to_compact(r->value) : r.error();
    };
    // No script has been written yet, so the lookup through PATH finds nothing and the system's
    // error text is passed on.
    EXPECT_EQ(eval("run_script((false, \"x\"))"),
              "then[1]: Failed to evaluate expression: Failed to execute script: No such file or directory (os error 2)");
    // Prints its first argument back with a newline, which stays part of the result.
    dir.script("printf '%s\\n' \"$1\"\n");
    // One argument, never through a shell: metacharacters arrive as text.
    EXPECT_EQ(eval("run_script((false, \"ok; echo `id` > /tmp/x\"))"), "\"ok; echo `id` > /tmp/x\\n\"");
    // Octal 377 is the byte 0xFF, which is not valid UTF-8. The error carries what the script
    // wrote to stderr, with that byte replaced by U+FFFD, the three bytes EF BF BD.
    dir.script("printf 'bad \\377' >&2; exit 3\n");
    EXPECT_EQ(eval("run_script((false, \"x\"))"),
              "then[1]: Failed to evaluate expression: Script execution failed: bad \xEF\xBF\xBD");
    EXPECT_EQ(eval("run_script(false)"),
              "then[1]: Failed to evaluate expression: expected a tuple of 2 arguments, got boolean false");
    EXPECT_EQ(eval("run_script((1, \"x\"))"),
              "then[1]: Failed to evaluate expression: expected a boolean, got integer 1");

    // Background: returns at once; at most a few at once, the rest refused.
    dir.script("sleep 2\n");
    std::string out = console_of([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kMaxBackgroundScripts; ++i) EXPECT_EQ(eval("run_script((true, \"bg\"))"), "null");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        // The expected text spells out 4, so it has to change together with kMaxBackgroundScripts.
        EXPECT_EQ(eval("run_script((true, \"bg\"))"),
                  "then[1]: Failed to evaluate expression: Failed to execute script in background: 4 scripts are "
                  "still running (at most 4)");
    });
    EXPECT_NE(out.find("[rules if-then] Script started with PID: "), std::string::npos) << out;
}

TEST(FollowAndVirtual, MirrorValues) {
    // Rule 140 copies one path to two targets and another one to "/persist", where a number is
    // refused. Rule 141 is the two-way kind, and rule 142 follows a path whose value must stay off
    // the console.
    load(R"J([
        {"id": 140, "enabled": true, "conf": {"type": "follow", "items": [
            {"followPath": "/f/a", "targetPath": "/f/b"}, {"followPath": "/f/a", "targetPath": "/f/c"},
            {"followPath": "/f/x", "targetPath": "/persist"}]}},
        {"id": 141, "enabled": true, "conf": {"type": "virtual", "items": [{"followPath": "/v/real", "targetPath": "/v/alias"}]}},
        {"id": 142, "enabled": true, "conf": {"type": "follow", "items": [{"followPath": "/f/password", "targetPath": "/f/copy"}]}}
    ])J");
    // The console is captured around the write because the callbacks print there. The missing old
    // value appears as null in the line.
    std::string out = console_of([] { put("/f/a", 5); });
    EXPECT_EQ(at("/f/b"), 5);
    EXPECT_EQ(at("/f/c"), 5);
    EXPECT_NE(out.find("[rules follow] cb id: 140, p:/f/a, old val: null, val:5\n"), std::string::npos) << out;
    put("/f/b", 6);
    EXPECT_EQ(at("/f/a"), 5);  // one way only
    // A removal is mirrored as well: null at the source clears both targets.
    put("/f/a", nullptr);
    EXPECT_EQ(at("/f/b"), "<absent>");
    EXPECT_EQ(at("/f/c"), "<absent>");

    // The copy gets the real value, but the text must not appear anywhere in the output, which
    // normally shows old and new values.
    out = console_of([] { put("/f/password", "s3cret"); });
    EXPECT_EQ(at("/f/copy"), "s3cret");
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;

    take_log();
    // The refused write is logged under the id of the rule that tried it.
    put("/f/x", 1);
    EXPECT_EQ(take_log(), (std::vector<Logged>{{140, "[rules] persist write refused: persist root must be an object of tables"}}));

    // The change runs forward to the alias and triggers the reverse callback there, so both lines
    // appear, each with its own path and prefix.
    out = console_of([] { put("/v/real", 5); });
    EXPECT_EQ(at("/v/alias"), 5);
    EXPECT_NE(out.find("[rules virtual] cb id: 141, p:/v/real, old val: null, val:5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[rules virtual set] cb id: 141, p:/v/alias, old val: null, val:5\n"), std::string::npos) << out;
    // The echo ends after one round.
    EXPECT_EQ(out.find("[rules virtual] cb id: 141", out.find("[rules virtual set]")), std::string::npos) << out;
    // Unlike the follow rule above, a write to the target reaches the source.
    put("/v/alias", 7);
    EXPECT_EQ(at("/v/real"), 7);
}

TEST(PulseEmitter, WritesTheTimeAtItsPeriod) {
    // Three periods close to the length of one timer step show how they are rounded: an interval
    // of 0 is raised to 10 ms, and 12 ms just misses the first step. Rule 153 is disabled and must
    // not get a timer.
    load(R"J([
        {"id": 150, "enabled": true, "conf": {"type": "pulseEmitter", "pulseInterval": 0}},
        {"id": 151, "enabled": true, "conf": {"type": "pulseEmitter", "pulseInterval": 11}},
        {"id": 152, "enabled": true, "conf": {"type": "pulseEmitter", "pulseInterval": 12}},
        {"id": 153, "enabled": false, "conf": {"type": "pulseEmitter", "pulseInterval": 0}}
    ])J");
    // Periods of 10, 11 and 12 ms: the first two are due on the first 11 ms tick.
    chronel::process_expirations(1);
    settle();
    for (int id : {150, 151}) {
        const json v = at(fmt::format("/rules/status/{}/lastEmit", id));
        ASSERT_TRUE(v.is_number_unsigned()) << id << " " << v;
        // The lower bound tells milliseconds of wall time from seconds or from the timer clock,
        // both of which would be far smaller.
        EXPECT_GT(v.get<std::uint64_t>(), 1600000000000u);
    }
    EXPECT_EQ(at("/rules/status/152/lastEmit"), "<absent>");
    // The clock is now 22 ms on, past the 12 ms of rule 152.
    chronel::process_expirations(1);
    settle();
    EXPECT_TRUE(at("/rules/status/152/lastEmit").is_number_unsigned());
    EXPECT_EQ(at("/rules/status/153/lastEmit"), "<absent>");
}

// While the wall clock cannot be read an emitter writes nothing (never 1970);
// it writes again once the clock reads.
TEST(PulseEmitter, WritesNothingWhileTheClockFails) {
    // Fails the way clock_gettime does, with -1 and errno set. The replacement holds for the whole
    // process, so it has to be undone before the test ends.
    set_wall_clock_source([](timespec*) {
        errno = EOVERFLOW;
        return -1;
    });
    load(R"J([{"id": 170, "enabled": true, "conf": {"type": "pulseEmitter", "pulseInterval": 0}}])J");
    // Three steps, each long enough for the 10 ms emitter to be due, so three emits fail in a row.
    for (int i = 0; i < 3; ++i) {
        chronel::process_expirations(1);
        settle();
    }
    EXPECT_EQ(at("/rules/status/170/lastEmit"), "<absent>");
    // Undone before the first ASSERT in the test body, which could leave the test early and keep
    // the failing clock for the tests after it.
    set_wall_clock_source(nullptr);
    // The repeating timer must have outlived the failed emits, since the rule is not loaded again.
    chronel::process_expirations(1);
    settle();
    const json v = at("/rules/status/170/lastEmit");
    ASSERT_TRUE(v.is_number_unsigned()) << v;
    EXPECT_GT(v.get<std::uint64_t>(), 1600000000000u);
}

// A pulse emitter at the 10 ms floor beside a 1000 ms emitter and a 300 ms
// switch-back, for 30 s of timer clock in single ticks: the fast emitter takes
// a deadline every tick and must still leave every other timer on its tick.
TEST(PulseEmitter, AFastEmitterHoldsBackNoOtherTimer) {
    put("/t10/out", false);
    // Earlier tests have already moved the timer clock, so all times below are measured from here.
    const std::uint64_t start = chronel::clock_ms();
    load(R"J([
        {"id": 160, "enabled": true, "conf": {"type": "pulseEmitter", "pulseInterval": 0}},
        {"id": 161, "enabled": true, "conf": {"type": "pulseEmitter", "pulseInterval": 1000}},
        {"id": 162, "enabled": true, "conf": {"type": "ifThen", "ignoreLastValue": true,
            "if": [{"op": "equal", "pointer": "/t10/go", "value": 1}],
            "then": [{"op": "set", "pointer": "/t10/out", "value": true, "switchbackDurationMs": 300}]}}
    ])J");
    const std::string fast = "/rules/status/160/lastEmit";
    const std::string slow = "/rules/status/161/lastEmit";
    // Each emit is taken away once seen, so the next one is a change even
    // within the same millisecond of real time.
    auto emitted = [](const std::string& path) {
        // Reports whether the path holds a value and clears it, so a call changes what the next
        // one sees.
        if (at(path) == "<absent>") return false;
        EXPECT_TRUE(statra::store_set(path, nullptr, false, statra::ChangeOrigin::rest()).ok());
        return true;
    };
    std::vector<std::uint64_t> slow_at;  // timer clock of each 1000 ms emit
    std::vector<std::uint64_t> delays;   // of each switch-back
    std::uint64_t ticks = 0;
    std::uint64_t fast_emits = 0;
    bool switching = false;
    std::uint64_t switched_at = 0;
    // The first switch comes 2 s in and the next ones every 3 s: at 2, 5, 8 and so on up to 29 s.
    std::uint64_t next_switch = start + 2'000;
    // Runs a second past 30 s, so that the 30th slow emit, due at 30 s, falls inside the loop even
    // when it waits for the next step.
    while (chronel::clock_ms() - start < 31'000) {
        if (!switching && chronel::clock_ms() >= next_switch) {
            // The path still holds 1 from the previous switch; going through 0 makes the second
            // write a change, which the rule needs to fire.
            put("/t10/go", 0);
            put("/t10/go", 1);
            ASSERT_EQ(at("/t10/out"), true);
            switching = true;
            // The clock moves only when the loop steps it, so this is still the moment at which
            // the switch-back was set.
            switched_at = chronel::clock_ms();
        }
        // One step at a time, so that an emit or a switch-back can be pinned to the step it
        // happened on.
        chronel::process_expirations(1);
        ++ticks;
        if (emitted(fast)) ++fast_emits;
        if (emitted(slow)) slow_at.push_back(chronel::clock_ms());
        if (switching && at("/t10/out") == false) {
            delays.push_back(chronel::clock_ms() - switched_at);
            switching = false;
            // Counted from the planned time, not from when the value came back, so late steps do
            // not add up.
            next_switch += 3'000;
        }
    }
    // Every tick emits the fast one: each 11 ms holds at least one of its 10 ms steps.
    EXPECT_EQ(fast_emits, ticks);
    // On the first tick at or after each whole second since the start.
    EXPECT_GE(slow_at.size(), 30u);
    // Emit n is due 1000 * (n + 1) ms after the start. With steps of 11 ms the first comes at
    // 1001, within the range from 1000 to below 1011. Measuring from the start catches drift: a
    // timer set anew from each late emit would reach 12012 on the twelfth, past the bound of
    // 12011.
    for (std::size_t n = 0; n < slow_at.size(); ++n) {
        EXPECT_GE(slow_at[n] - start, 1000 * (n + 1)) << n;
        EXPECT_LT(slow_at[n] - start, 1000 * (n + 1) + chronel::kTickMs) << n;
    }
    // Each switch-back ends on the first tick at or after its 300 ms.
    EXPECT_GE(delays.size(), 9u);
    // 28 steps make 308 ms, the first multiple of 11 that is not below 300.
    for (std::size_t n = 0; n < delays.size(); ++n) {
        EXPECT_GE(delays[n], 300u) << n;
        EXPECT_LT(delays[n], 300 + chronel::kTickMs) << n;
    }
    // Figures that help to read a failure, printed only then. With fewer than two slow emits the
    // longest step stays 0, and the check for an empty list is needed because back() on it is
    // undefined.
    if (HasFailure()) {
        std::uint64_t step_max = 0;
        for (std::size_t n = 1; n < slow_at.size(); ++n) step_max = std::max(step_max, slow_at[n] - slow_at[n - 1]);
        std::fprintf(stderr, "1000 ms emits: %zu, longest step %llu ms; switch-backs: %zu, last took %llu ms\n",
                     slow_at.size(), static_cast<unsigned long long>(step_max), delays.size(),
                     static_cast<unsigned long long>(delays.empty() ? 0 : delays.back()));
    }
}

}  // namespace
}  // namespace tavik::rules

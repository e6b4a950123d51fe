/*
 * Checks how MQTT settings are read from JSON and normalised, mostly by feeding JSON through both
 * steps and comparing the resulting records. Reading errors are matched by a part of their
 * message, dropped entries by the exact log lines. The log capture is shared, so a test that
 * compares the log empties it just before normalising; otherwise lines from earlier work would
 * count as its own. The broker check and the trimming of white space are called directly.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "mqtt/settings.hpp"
#include "mqtt/test_log.hpp"

namespace tavik::mqtt {
namespace {

using json::Value;
using testing::LogCapture;
using testing::Logged;

// Dereferences the result without a check, so it is meant for literals that are valid JSON.
Value parse(const char* text) { return *json::parse(text); }

// The smallest readable config: the broker with the three keys that have to be there. Members of
// `extra` go in at the top level, beside "broker", and one with that name would replace it.
Value with_broker(Value extra = Value::object()) {
    Value v = {{"broker", {{"enabled", true}, {"host", "127.0.0.1"}, {"clientId", "ctl"}}}};
    for (auto& [k, e] : extra.items()) v[k] = e;
    return v;
}

// None of the values checked here is in the JSON, so they come from the initialisers in
// BrokerConfig and from effective_port().
TEST(MqttSettings, BrokerDefaults) {
    auto c = read_mqtt_config(with_broker());
    ASSERT_TRUE(c.ok()) << c.error();
    const BrokerConfig& b = c->broker;
    EXPECT_EQ(b.effective_port(), 1883);
    EXPECT_EQ(b.keepalive_sec, 60u);
    EXPECT_FALSE(b.clean_session);
    EXPECT_FALSE(b.debug);
    EXPECT_FALSE(b.auth.has_value());
    EXPECT_FALSE(b.tls_enabled());
    EXPECT_FALSE(b.lwt.has_value());
    EXPECT_EQ(b.resubscribe_interval_sec, 21600u);
}

// Having a "tls" object is not enough: it must say enabled, so {} still gives 1883. A blank caPem
// changes neither the port nor the enabled state.
TEST(MqttSettings, PortFollowsTls) {
    struct Case {
        const char* tls;
        std::uint16_t port;
        bool tls_on;
    } cases[] = {
        {R"({"enabled": true})", 8883, true},
        {R"({"enabled": false})", 1883, false},
        {R"({})", 1883, false},
        {R"({"enabled": true, "caPem": "  "})", 8883, true},
    };
    for (const auto& k : cases) {
        Value v = with_broker();
        v["broker"]["tls"] = parse(k.tls);
        auto c = read_mqtt_config(v);
        ASSERT_TRUE(c.ok()) << k.tls << ": " << c.error();
        EXPECT_EQ(c->broker.effective_port(), k.port) << k.tls;
        EXPECT_EQ(c->broker.tls_enabled(), k.tls_on) << k.tls;
    }
    // A port that is given wins over the TLS default: 1884 stays although TLS is on.
    Value v = with_broker();
    v["broker"]["tls"] = {{"enabled", true}};
    v["broker"]["port"] = 1884;
    EXPECT_EQ(read_mqtt_config(v)->broker.effective_port(), 1884);
}

// Each text has one fault, and the needle is the part of the message that points to it. The
// numbers lie just outside their fields: 65536 for a 16-bit port, 256 and -1 for an 8-bit qos. A
// qos of 3 would not belong here, because it fits the field and is corrected later.
TEST(MqttSettings, UnreadableConfigsNameTheFault) {
    struct Case {
        const char* text;
        const char* needle;
    } cases[] = {
        {R"({})", "missing field `broker`"},
        {R"({"broker": {"enabled": true, "host": "h"}})", "missing field `clientId`"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c", "port": 65536}})", "65536"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c", "auth": {"type": "token"}}})", "token"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c", "auth": {"type": "userpass", "username": "u"}}})",
         "missing field `password`"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "publish": [{"modelPath": "/a", "topic": "t", "format": "json", "qos": 256}]})", "256"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "publish": [{"modelPath": "/a", "topic": "t", "format": "json", "qos": -1}]})", "-1"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "publish": [{"modelPath": "/a", "topic": "t", "format": "xml"}]})", "xml"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "subscribe": [{"topic": "t", "modelPath": "/a", "mode": "scalar"}]})", "Scalar"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "subscribe": [{"topic": "t", "modelPath": "/a", "mode": {"scalar": {}}}]})", "missing field `parse`"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "subscribe": [{"topic": "t", "modelPath": "/a", "mode": {"scalar": {"parse": "u8"}}}]})", "u8"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "subscribe": [{"topic": "t", "modelPath": "/a", "mode": "hex"}]})", "unknown variant `hex`"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "subscribe": [{"topic": "t", "modelPath": "/a"}]})", "missing field `mode`"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "groups": [{"intervalSec": 1, "topic": "g", "paths": []}]})", "missing field `format`"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "groups": [{"intervalSec": 1, "topic": "g", "format": "json", "paths": [{"key": "k"}]}]})",
         "data did not match any variant of untagged enum GroupPathRaw"},
        {R"({"broker": {"enabled": true, "host": "h", "clientId": "c"},
             "groups": [{"intervalSec": 1, "topic": "g", "format": "json", "paths": [5]}]})",
         "data did not match any variant of untagged enum GroupPathRaw"},
    };
    for (const auto& k : cases) {
        auto c = read_mqtt_config(parse(k.text));
        // Stops at the first config that reads without error, since there would be no message to
        // search below.
        ASSERT_FALSE(c.ok()) << k.text;
        EXPECT_NE(c.error().find(k.needle), std::string::npos) << k.text << " -> " << c.error();
    }
}

TEST(MqttSettings, ModesAndQos) {
    // The modes cover the plain string, the object with content and the object with null. The qos
    // values cover both that stay as written, 0 and 2, and two that fit in a byte but are no valid
    // level, 3 and 200.
    auto c = read_mqtt_config(with_broker(parse(R"({"subscribe": [
        {"topic": "a", "modelPath": "/a", "mode": "json", "qos": 0},
        {"topic": "b", "modelPath": "/b", "mode": "binary_hex", "qos": 2},
        {"topic": "c", "modelPath": "/c", "mode": {"scalar": {"parse": "f64"}}, "qos": 3},
        {"topic": "d", "modelPath": "/d", "mode": {"json": null}, "qos": 200}]})")));
    ASSERT_TRUE(c.ok()) << c.error();
    // Empties the capture, so that the check at the end sees only what normalising logged.
    LogCapture::get().take();
    auto s = normalise_mqtt_settings(std::move(*c));
    ASSERT_EQ(s.subscribe.size(), 4u);
    EXPECT_EQ(s.subscribe["a"].mode.kind, SubscribeMode::Kind::Json);
    EXPECT_EQ(s.subscribe["a"].qos, 0);
    EXPECT_EQ(s.subscribe["b"].mode.kind, SubscribeMode::Kind::BinaryHex);
    EXPECT_EQ(s.subscribe["b"].qos, 2);
    EXPECT_EQ(s.subscribe["c"].mode, (SubscribeMode{SubscribeMode::Kind::Scalar, ScalarType::F64}));
    // 3 became 1, and so did 200 below.
    EXPECT_EQ(s.subscribe["c"].qos, 1);
    EXPECT_EQ(s.subscribe["d"].qos, 1);
    // Correcting a qos is silent: no mapping was dropped, so nothing is logged.
    EXPECT_TRUE(LogCapture::get().take().empty());
}

// One config with an entry for each rule of normalising. The entries that survive and the log
// lines together account for all of them, so an entry added here needs a change in one of the two.
TEST(MqttSettings, NormaliseDropsAndLogs) {
    auto c = read_mqtt_config(with_broker(parse(R"({
      "publish": [
        {"modelPath": "  /io/a  ", "topic": "t/a", "format": "scalar"},
        {"modelPath": " ", "topic": "t/b", "format": "json"},
        {"modelPath": "/io/c", "topic": "   ", "format": "json"},
        {"modelPath": "/io/d", "topic": "t/+/d", "format": "json", "retain": true}],
      "subscribe": [
        {"topic": "s/1", "modelPath": "/x/1", "mode": "json"},
        {"topic": "s/1", "modelPath": "/x/2", "mode": "json"},
        {"topic": "s/1 ", "modelPath": "/x/3", "mode": "json"},
        {"topic": "s/+/w", "modelPath": "/x/4", "mode": "json"},
        {"topic": "s/#", "modelPath": "/x/5", "mode": "json"},
        {"topic": "s/6", "modelPath": "", "mode": "json"},
        {"topic": "", "modelPath": "/x/7", "mode": "json"}],
      "groups": [
        {"intervalSec": 0, "topic": "g0", "format": "json", "paths": []},
        {"intervalSec": 1, "topic": " ", "format": "json", "paths": []},
        {"intervalSec": 1, "topic": "g2", "format": "scalar", "paths": []},
        {"intervalSec": 18446744073709551615, "topic": "g3", "format": "json", "includeTs": true,
         "paths": ["/p/one", {"path": " /p/two ", "key": " two "}, {"path": "/p/three"}, "  ",
                   {"path": "/p/four", "key": null}]},
        {"intervalSec": 2, "topic": "g4", "format": "json", "includeTs": true, "paths": [{"path": "/p", "key": "ts"}]},
        {"intervalSec": 2, "topic": "g5", "format": "json", "includeTs": true, "paths": [{"path": "/p", "key": "TS"}]}]
    })")));
    ASSERT_TRUE(c.ok()) << c.error();
    LogCapture::get().take();
    auto s = normalise_mqtt_settings(std::move(*c));

    // "t/a" and "t/+/d" remain. The blank path and the blank topic cost their mappings.
    ASSERT_EQ(s.publish.size(), 2u);
    EXPECT_EQ(s.publish[0].model_path, "/io/a");
    EXPECT_EQ(s.publish[0].format, PayloadFormat::Scalar);
    EXPECT_EQ(s.publish[1].topic, "t/+/d");  // wildcards only matter to subscriptions
    EXPECT_TRUE(s.publish[1].retain);

    // Checked before the lookups below, because operator[] on the map adds an entry for a topic it
    // does not find.
    ASSERT_EQ(s.subscribe.size(), 2u);
    EXPECT_EQ(s.subscribe["s/1"].model_path, "/x/1");
    // The trailing space makes this a topic of its own, not a duplicate of "s/1".
    EXPECT_EQ(s.subscribe["s/1 "].model_path, "/x/3");

    // The first three groups are dropped for their interval, topic and format, so indexes 0, 1 and
    // 2 are now g3, g4 and g5.
    ASSERT_EQ(s.groups.size(), 3u);
    const GroupMapping& g3 = s.groups[0];
    // The interval was the largest 64-bit number of seconds; times 1000 it would overflow, so it
    // is held at the maximum.
    EXPECT_EQ(g3.interval_ms, UINT64_MAX);
    EXPECT_TRUE(g3.include_ts);
    // Copied into pairs, which can be compared and which gtest can print, unlike GroupPath.
    std::vector<std::pair<std::string, std::string>> paths;
    for (const auto& p : g3.paths) paths.emplace_back(p.path, p.key);
    // Five paths went in and four come out in the same order: the blank one is gone. " two " was
    // trimmed, and an entry without a usable key took its path as the key.
    EXPECT_EQ(paths, (std::vector<std::pair<std::string, std::string>>{{"/p/one", "/p/one"},
                                                                        {"/p/two", "two"},
                                                                        {"/p/three", "/p/three"},
                                                                        {"/p/four", "/p/four"}}));
    // g4 uses the key "ts" for a path and so loses its time stamp; g5 uses "TS", which is a
    // different key, and keeps it.
    EXPECT_FALSE(s.groups[1].include_ts);
    EXPECT_TRUE(s.groups[2].include_ts);

    // The order is part of the check: publish, subscribe, then groups, each in the order of the
    // settings. Within g3 the lines follow its paths, so the blank path is reported between
    // /p/three and /p/four. "/p/one" logs nothing, because a plain string is not expected to have
    // a key.
    EXPECT_EQ(LogCapture::get().take(),
              (std::vector<Logged>{
                  {"MQTT publish mapping modelPath is empty", ""},
                  {"MQTT publish mapping missing topic", ""},
                  {"MQTT subscribe topic duplicated", "topic=s/1"},
                  {"MQTT wildcard subscriptions not supported", "topic=s/+/w"},
                  {"MQTT wildcard subscriptions not supported", "topic=s/#"},
                  {"MQTT subscribe mapping modelPath is empty", ""},
                  {"MQTT subscribe mapping missing topic", ""},
                  {"MQTT group intervalSec must be > 0", ""},
                  {"MQTT group missing topic", ""},
                  {"MQTT group format must be json", ""},
                  {"MQTT group key is empty; using full path", "path=/p/three"},
                  {"MQTT group path is empty", ""},
                  {"MQTT group key is empty; using full path", "path=/p/four"},
                  {"MQTT group key 'ts' conflicts with include_ts; disabling include_ts", "topic=g4"},
              }));
}

// Both ends of the keep-alive range are tried with their outer neighbours: 5 and 65535 pass, 4 and
// 65536 do not. For the id, only being empty or starting with a space counts; spaces further on
// and a leading tab are accepted.
TEST(MqttSettings, UnusableBrokerValuesAreRefused) {
    struct Case {
        const char* client_id;
        std::uint64_t keepalive;
        bool usable;
    } cases[] = {
        {"ctl", 60, true},   {"ctl", 5, true},    {"ctl", 65535, true}, {"ctl", 4, false},
        {"ctl", 0, false},   {"ctl", 65536, false}, {"", 60, false},    {" ctl", 60, false},
        {"c tl ", 60, true}, {"\tctl", 60, true},
    };
    for (const auto& k : cases) {
        // Built directly instead of from JSON, with just the two fields that the check looks at.
        BrokerConfig b;
        b.client_id = k.client_id;
        b.keepalive_sec = k.keepalive;
        EXPECT_EQ(check_broker_usable(b).ok(), k.usable) << "'" << k.client_id << "' " << k.keepalive;
    }
}

// Trimming covers white space beyond ASCII, here the ideographic space, the no-break space and the
// em space. Text of nothing else becomes empty, and a no-break space between letters stays.
TEST(MqttSettings, TrimIsUnicode) {
    EXPECT_EQ(trim_space("\u3000\t /a/b \u00a0\n"), "/a/b");
    EXPECT_EQ(trim_space("\u2003"), "");
    EXPECT_EQ(trim_space("a\u00a0b"), "a\u00a0b");
}

}  // namespace
}  // namespace tavik::mqtt

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chronel/chronel.hpp>
#include <statra/store.hpp>

#include "mqtt/connection.hpp"
#include "mqtt/payload.hpp"
#include "mqtt/publish.hpp"
#include "mqtt/test_client.hpp"
#include "mqtt/test_log.hpp"

namespace tavik::mqtt {
namespace {

using json::Value;
using testing::LogCapture;
using testing::Logged;
using testing::TestClient;
using testing::TestOwner;
using testing::TestSink;

class MqttPublishing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LogCapture::get();
        ASSERT_TRUE(statra::start(Value{{"io", {{"a", 1}, {"b", "x"}}}},
                                  statra::Options{[](std::string_view) {}, {}})
                        .ok());
    }
    void SetUp() override { LogCapture::get().take(); }

    static MqttSettings settings() {
        MqttSettings s;
        s.publish = {{"/io/a", "t/num", PayloadFormat::Scalar, false, 1},
                     {"/io/b", "t/num", PayloadFormat::Json, true, 0},
                     {"/io/c", "t/#", PayloadFormat::Json, false, 1}};
        s.subscribe["in/bool"] = {"in/bool", "/io/flag", {SubscribeMode::Kind::Scalar, ScalarType::Bool}, false, 1};
        s.subscribe["in/json"] = {"in/json", "/io/obj", {SubscribeMode::Kind::Json, ScalarType::String}, false, 1};
        s.subscribe["in/persist"] = {"in/persist", "/persist/status",
                                     {SubscribeMode::Kind::Scalar, ScalarType::String}, false, 1};
        s.groups = {{1000, "g", {{"/io/b", "z"}, {"/io/a", "a"}, {"/io/missing", "m"}}, false, true, 1}};
        return s;
    }
};

TEST_F(MqttPublishing, PendingKeepsTheLatestPerTopicUntilASessionIsReady) {
    MqttShared shared(settings());
    TestOwner owner(shared);
    const auto& p = shared.settings.publish;
    mqtt_publish_change(shared, p[0], Value(1));
    mqtt_publish_change(shared, p[0], Value(2));
    owner.step();
    mqtt_publish_change(shared, p[0], Value(3));
    owner.step();
    mqtt_flush_pending(shared);  // no session: nothing leaves
    ASSERT_EQ(shared.pending.size(), 1u);
    EXPECT_EQ(shared.pending.find("t/num")->payload, "3");

    mqtt_publish_change(shared, p[1], Value("s"));  // same topic, other mapping
    mqtt_publish_change(shared, p[2], Value{{"k", 1}});
    mqtt_publish_change(shared, p[0], Value{{"k", 1}});  // scalar of an object: refused
    owner.step();
    EXPECT_EQ(LogCapture::get().take(),
              (std::vector<Logged>{{"MQTT payload encode failed", "topic=t/num err=non-scalar value"}}));

    TestClient client(10);
    TestSink sink;
    EXPECT_TRUE(sink.drain(shared, 10).empty());  // no session: nothing is due
    mqtt_expose_client(shared, client.handle);
    auto sent = sink.drain(shared, 10);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, "t/num");
    EXPECT_EQ(sent[0].payload, "\"s\"");
    EXPECT_TRUE(sent[0].retain);
    EXPECT_EQ(sent[0].qos, 0);
    // The wildcard topic can never be sent: said once and left out, so no
    // flush step is armed for it again.
    EXPECT_TRUE(shared.pending.empty());
    EXPECT_EQ(LogCapture::get().take(),
              (std::vector<Logged>{{"MQTT publish refused", "topic=t/# len=7 err=not a topic a publish may name"}}));
    mqtt_publish_change(shared, p[2], Value(2));
    owner.step();
    mqtt_flush_pending(shared);
    EXPECT_TRUE(sink.drain(shared, 10).empty());
    EXPECT_TRUE(shared.pending.empty());
    EXPECT_TRUE(LogCapture::get().take().empty());

    mqtt_clear_client(shared);
    mqtt_publish_change(shared, p[0], Value(9));
    owner.step();
    mqtt_flush_pending(shared);
    EXPECT_TRUE(sink.drain(shared, 10).empty());
}

// A payload too large for any packet is left out, said once for its topic
// until one of the topic's payloads goes out again; the payloads around it go
// out as ever.
TEST_F(MqttPublishing, APayloadOverThePacketLimitIsReportedOnceAndLeftOut) {
    MqttSettings s;
    s.publish = {{"/io/a", "t/a", PayloadFormat::Scalar, false, 1}, {"/io/b", "t/b", PayloadFormat::Scalar, false, 1}};
    MqttShared shared(std::move(s));
    TestOwner owner(shared);
    const auto& p = shared.settings.publish;
    TestClient client(10);
    TestSink sink;
    mqtt_expose_client(shared, client.handle);
    const std::string big(kMaxPacketBytes, 'x');
    const std::string refused = fmt::format("topic=t/a len={} err=packet of {} bytes over the limit of {} bytes",
                                            big.size(), publish_packet_size(3, big.size(), 1), kMaxPacketBytes);
    const auto round = [&](const Value& a) {
        mqtt_publish_change(shared, p[0], a);
        mqtt_publish_change(shared, p[1], Value(1));
        owner.step();
        mqtt_flush_pending(shared);
        std::vector<std::string> out;
        for (const auto& t : sink.drain(shared, 10)) out.push_back(t.topic + "=" + t.payload.substr(0, 3));
        EXPECT_TRUE(shared.pending.empty());
        return out;
    };
    EXPECT_EQ(round(Value(big)), (std::vector<std::string>{"t/b=1"}));
    EXPECT_EQ(LogCapture::get().take(), (std::vector<Logged>{{"MQTT publish refused", refused}}));
    EXPECT_EQ(round(Value(big)), (std::vector<std::string>{"t/b=1"}));
    EXPECT_TRUE(LogCapture::get().take().empty());
    EXPECT_EQ(round(Value("small")), (std::vector<std::string>{"t/a=sma", "t/b=1"}));
    EXPECT_EQ(round(Value(big)), (std::vector<std::string>{"t/b=1"}));
    EXPECT_EQ(LogCapture::get().take(), (std::vector<Logged>{{"MQTT publish refused", refused}}));
}

TEST_F(MqttPublishing, ABurstOfChangesWaitsAsOneQueuedChangePerTopicAndLosesNone) {
    MqttShared shared(settings());
    TestOwner owner(shared);
    const auto& p = shared.settings.publish;
    const std::size_t burst = 3 * mqtt_queue_capacity(shared.settings);
    for (std::size_t i = 1; i <= burst; ++i) {
        mqtt_publish_change(shared, p[0], Value(i));
        mqtt_publish_change(shared, p[2], Value(i));
    }
    mqtt_group_publish_tick(shared, 0);
    owner.step();
    ASSERT_EQ(shared.pending.size(), 3u);
    EXPECT_EQ(shared.pending.find("t/num")->payload, std::to_string(burst));
    EXPECT_EQ(shared.pending.find("t/#")->payload, std::to_string(burst));
    EXPECT_TRUE(shared.pending.contains("g"));
}

TEST_F(MqttPublishing, DueEntriesGoInTheOrderTheirTopicsJoinedWithTheirLatestValues) {
    // Topics join in the reverse of their names' order, so the order of the
    // names cannot pass for the order of joining.
    MqttSettings s;
    for (int i = 4; i >= 0; --i)
        s.publish.push_back({"/io/a", "t/" + std::to_string(i), PayloadFormat::Json, false, 1});
    MqttShared shared(std::move(s));
    TestOwner owner(shared);
    const auto& p = shared.settings.publish;  // t/4 .. t/0
    for (const auto& m : p) mqtt_publish_change(shared, m, Value(1));
    owner.step();
    TestClient client(1);
    TestSink sink;
    mqtt_expose_client(shared, client.handle);
    const auto topics = [](const std::vector<TestSink::Taken>& taken) {
        std::vector<std::string> out;
        for (const auto& t : taken) out.push_back(t.topic + "=" + t.payload);
        return out;
    };
    EXPECT_EQ(topics(sink.drain(shared, 2)), (std::vector<std::string>{"t/4=1", "t/3=1"}));
    // t/4 joins again at the back; t/1, still waiting, keeps its place with
    // its new value.
    mqtt_publish_change(shared, p[0], Value(2));
    mqtt_publish_change(shared, p[3], Value(2));
    owner.step();
    EXPECT_EQ(topics(sink.drain(shared, 2)), (std::vector<std::string>{"t/2=1", "t/1=2"}));
    // What joined after the flush step waits for the next one.
    EXPECT_EQ(topics(sink.drain(shared, 10)), (std::vector<std::string>{"t/0=1"}));
    mqtt_flush_pending(shared);
    EXPECT_EQ(topics(sink.drain(shared, 10)), (std::vector<std::string>{"t/4=2"}));
    EXPECT_TRUE(shared.pending.empty());
}

TEST_F(MqttPublishing, FlushTimerRunsOnItsStepsOnlyWhileSomethingIsPending) {
    // The timer thread is not running here: the ticks are driven by hand.
    MqttSettings s;
    s.publish = {{"/io/a", "t/a", PayloadFormat::Json, false, 1}, {"/io/b", "t/b", PayloadFormat::Json, false, 1}};
    auto shared = std::make_shared<MqttShared>(std::move(s));
    TestOwner owner(*shared);
    const auto& p = shared->settings.publish;
    shared->flush_origin = chronel::clock_ms();
    shared->flush_timer = true;
    TestClient client(1);
    auto handle = client.handle;
    TestSink sink;
    mqtt_expose_client(*shared, handle);
    auto armed = [&] { return shared->flush_armed; };
    // The timer thread's ticks, and the owner taking what they posted.
    auto expirations = [&](std::uint64_t n) {
        chronel::process_expirations(n);
        owner.step();
    };
    auto change = [&](const PublishMapping& m, Value v) {
        mqtt_publish_change(*shared, m, v);
        owner.step();
    };
    auto sent = [&](std::size_t room) { return sink.drain(*shared, room).size(); };
    EXPECT_FALSE(armed());  // nothing pending: no timer
    expirations(30);  // 330 ms after the origin
    change(p[0], Value(1));
    change(p[1], Value(2));
    EXPECT_TRUE(armed());
    expirations(6);  // 396: before the step of 400
    EXPECT_EQ(sent(10), 0u);
    expirations(1);  // 407
    EXPECT_EQ(sent(1), 1u);  // the session takes one
    EXPECT_EQ(sent(1), 1u);  // and the other as soon as it has room, before the next step
    expirations(17);  // 594
    expirations(1);   // 605: the step finds nothing pending
    EXPECT_FALSE(armed());
    // Without a session nothing can leave: the timer is not kept going; exposing
    // the next session flushes.
    mqtt_clear_client(*shared);
    change(p[0], Value(3));
    expirations(20);
    EXPECT_FALSE(armed());
    EXPECT_EQ(sent(10), 0u);
    mqtt_expose_client(*shared, handle);
    EXPECT_EQ(sent(10), 1u);

    // A change after the step goes on the next one, with no new change to
    // keep the timer going.
    change(p[1], Value(5));
    EXPECT_TRUE(armed());
    std::size_t next = 0;
    for (int i = 0; i < 21 && next == 0; ++i) {  // 21 ticks: past the next step
        expirations(1);
        next = sent(10);
    }
    EXPECT_EQ(next, 1u);
    EXPECT_FALSE(armed());
}

TEST_F(MqttPublishing, GroupObjectIsSortedWithSecondsAndNullForMissingPaths) {
    MqttShared shared(settings());
    TestOwner owner(shared);
    mqtt_group_publish_tick(shared, 0);
    mqtt_group_publish_tick(shared, 7);  // no such group: nothing
    owner.step();
    ASSERT_EQ(shared.pending.size(), 1u);
    auto v = json::parse(shared.pending.find("g")->payload);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["a"], 1);
    EXPECT_EQ((*v)["z"], "x");
    EXPECT_TRUE((*v)["m"].is_null());
    ASSERT_TRUE((*v)["ts"].is_number_unsigned());
    EXPECT_LT((*v)["ts"].get<uint64_t>(), 100000000000u);  // seconds, not milliseconds
    const std::string& text = shared.pending.find("g")->payload;
    EXPECT_LT(text.find("\"a\""), text.find("\"m\""));
    EXPECT_LT(text.find("\"m\""), text.find("\"ts\""));
    EXPECT_LT(text.find("\"ts\""), text.find("\"z\""));
    auto logs = LogCapture::get().take();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "MQTT group read failed");
    EXPECT_EQ(logs[0].detail, "path=/io/missing err=The path '/io/missing' is not accessible.");
}

TEST_F(MqttPublishing, ResubscribeOnlyWithASession) {
    MqttShared shared(settings());
    mqtt_resubscribe_tick(shared);
    TestClient client(2);
    auto handle = client.handle;
    {
        std::lock_guard lock(shared.client_mu);
        shared.client = handle;
    }
    mqtt_resubscribe_tick(shared);  // three topics, room for two
    auto sent = client.drain();
    ASSERT_EQ(sent.size(), 2u);
    auto logs = LogCapture::get().take();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "MQTT resubscribe failed");
    EXPECT_EQ(logs[0].detail, "topic=in/persist err=Failed to send mqtt requests to eventloop");
}

TEST_F(MqttPublishing, IncomingMessagesAreDecodedAndWritten) {
    MqttShared shared(settings());
    mqtt_handle_incoming(shared, "in/bool", " TRUE ");
    EXPECT_EQ(*statra::store_get("/io/flag"), true);
    mqtt_handle_incoming(shared, "in/json", R"({"x": 1, "y": 2})");
    mqtt_handle_incoming(shared, "in/json", R"({"y": null})");
    EXPECT_EQ(*statra::store_get("/io/obj"), (Value{{"x", 1}}));
    mqtt_handle_incoming(shared, "in/bool", "");  // nothing, no error
    mqtt_handle_incoming(shared, "other", "1");   // no mapping
    EXPECT_TRUE(LogCapture::get().take().empty());

    mqtt_handle_incoming(shared, "in/bool", "maybe");
    EXPECT_EQ(*statra::store_get("/io/flag"), true);
    EXPECT_EQ(*statra::store_get("/mqtt/status/lastError"), "invalid bool");
    mqtt_handle_incoming(shared, "in/persist", "x");
    EXPECT_EQ(*statra::store_get("/mqtt/status/lastError"), "persist status is read-only");
    EXPECT_EQ(LogCapture::get().take(),
              (std::vector<Logged>{
                  {"MQTT subscribe mapping failed", "topic=in/bool path=/io/flag err=invalid bool"},
                  {"MQTT subscribe mapping failed", "topic=in/persist path=/persist/status err=persist status is read-only"},
              }));
}

}  // namespace
}  // namespace tavik::mqtt

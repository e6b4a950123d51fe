#include "mqtt/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/hex.hpp"

namespace tavik::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = Session::Clock;

using test_support::hex;

// A session with a 10 s keep-alive at time t0, its CONNECT sent.
struct Fixture {
    Clock::time_point t0 = Clock::time_point() + 1000s;
    Session s = make();
    std::vector<std::uint8_t> keep;  // the last packet given, which events point into

    Session make() {
        ConnectFields f;
        f.client_id = "c";
        f.keepalive_sec = 10;
        auto started = Session::start(f, t0);
        EXPECT_TRUE(started);
        Session session = std::move(*started);
        session.sent(session.output().size(), t0);
        return session;
    }
    Result<std::optional<Session::Event>> in(std::string_view packet, Clock::time_point at) {
        keep = hex(packet);
        return s.receive(keep, at);
    }
    Result<std::optional<Session::Event>> in(std::string_view packet) { return in(packet, t0); }
    // What the session has to send, taken as sent at `at`.
    std::string out(Clock::time_point at) {
        std::string o = test_support::to_hex(s.output(), "", test_support::HexCase::lower);
        s.sent(s.output().size(), at);
        return o;
    }
    std::string out() { return out(t0); }
    void connect() {
        auto e = in("2002 0000");
        ASSERT_TRUE(e && *e && std::holds_alternative<Session::Connected>(**e));
    }
};

TEST(MqttSession, ConnackDecidesTheSession) {
    const char* names[] = {"", "RefusedProtocolVersion", "BadClientId", "ServiceUnavailable", "BadUserNamePassword",
                           "NotAuthorized", "Unknown"};
    for (int code = 1; code <= 6; ++code) {
        Fixture f;
        auto e = f.in(fmt::format("2002 00{:02x}", code));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), fmt::format("Connection refused, return code: `{}`", names[code]));
    }
    Fixture early;
    EXPECT_FALSE(early.s.subscribe("a", 1));
    EXPECT_FALSE(early.s.can_publish(0));
    auto before = early.in("3003 0001 61");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "Mqtt state: packet before CONNACK");

    Fixture twice;
    twice.connect();
    EXPECT_TRUE(twice.s.connected());
    EXPECT_FALSE(twice.in("2002 0000"));
    Fixture broken;
    broken.connect();
    auto e = broken.in("3205 0001 61 0000");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "Mqtt state: PUBLISH with packet identifier 0");
}

TEST(MqttSession, OwnPublishesHoldAnIdentifierUntilAcknowledged) {
    Fixture f;
    f.connect();
    f.s.publish("t", "a", 0, false);
    f.s.publish("t", "b", 1, false);
    f.s.publish("t", "c", 2, true);
    EXPECT_EQ(f.out(), "300400017461" "3206000174000162" "3506000174000263");
    EXPECT_EQ(f.s.inflight(), 2u);
    EXPECT_TRUE(f.in("4002 0001"));
    EXPECT_TRUE(f.in("4002 0001"));  // again, or for an identifier never used: ignored
    EXPECT_TRUE(f.in("4002 0063"));
    EXPECT_EQ(f.s.inflight(), 1u);
    EXPECT_TRUE(f.in("5002 0002"));
    EXPECT_TRUE(f.in("5002 0009"));  // unknown: released all the same
    EXPECT_EQ(f.out(), "62020002" "62020009");
    EXPECT_EQ(f.s.inflight(), 1u);
    EXPECT_TRUE(f.in("7002 0002"));
    EXPECT_EQ(f.s.inflight(), 0u);

    for (std::size_t i = 0; i < kMaxInflight; ++i) f.s.publish("t", "x", 1, false);
    EXPECT_FALSE(f.s.can_publish(1));
    EXPECT_FALSE(f.s.can_publish(2));
    EXPECT_TRUE(f.s.can_publish(0));
    EXPECT_TRUE(f.in("4002 0003"));  // the first of them
    EXPECT_TRUE(f.s.can_publish(1));
}

// A connection that ends leaves what the broker did not acknowledge; a session
// without a clean start takes it over and, once the broker accepts it, sends
// each PUBLISH again with its identifier (DUP where any of it went out) and
// each PUBREL again, in their first order, before anything new.
struct Ended {
    Session::Unfinished left;
    Ended() {
        Fixture f;
        f.connect();
        EXPECT_TRUE(f.in("3406 0001 71 0007 37"));  // an incoming QoS 2 message, not yet released
        f.s.publish("a", "1", 1, false);            // id 1
        f.s.publish("b", "2", 2, false);            // id 2: PUBREC comes, PUBREL owed
        f.s.publish("c", "3", 2, true);             // id 3
        f.s.publish("e", "5", 1, false);            // id 4: acknowledged
        EXPECT_EQ(f.out(), "50020007" "3206000161000131" "3406000162000232" "3506000163000333" "3206000165000435");
        EXPECT_TRUE(f.in("5002 0002"));
        EXPECT_TRUE(f.in("4002 0004"));
        EXPECT_EQ(f.out(), "62020002");
        f.s.publish("z", "0", 0, false);  // QoS 0, one byte of it written
        f.s.publish("d", "4", 1, false);  // id 5, none of it written
        f.s.sent(1, f.t0);
        left = f.s.end();
        EXPECT_EQ(f.s.inflight(), 0u);
    }
};

TEST(MqttSession, WhatAnEndedConnectionLeftIsTheBrokersToAcknowledge) {
    const Session::Unfinished left = Ended().left;
    ASSERT_EQ(left.own.size(), 4u);
    const auto row = [](const Session::Unfinished::Own& o) {
        return fmt::format("{} {}={} q{} {}{}", o.packet_id, o.publish.topic, o.publish.payload, o.publish.qos,
                           o.released ? "released" : "", o.went_out ? "out" : "");
    };
    EXPECT_EQ(row(left.own[0]), "1 a=1 q1 out");
    EXPECT_EQ(row(left.own[1]), "2 b=2 q2 releasedout");
    EXPECT_EQ(row(left.own[2]), "3 c=3 q2 out");
    EXPECT_TRUE(left.own[2].publish.retain);
    EXPECT_EQ(row(left.own[3]), "5 d=4 q1 ");
    ASSERT_EQ(left.unwritten.size(), 1u);  // a QoS 0 publish not wholly written
    EXPECT_EQ(left.unwritten[0].topic + "=" + left.unwritten[0].payload, "z=0");
    EXPECT_EQ(left.received_qos2, (std::vector<std::uint16_t>{7}));
    EXPECT_EQ(left.last_id, 5);
}

TEST(MqttSession, ABrokerKeepingTheSessionGetsEveryUnacknowledgedPacketAgainFirst) {
    Fixture f;
    f.s.resume(Ended().left);
    EXPECT_FALSE(f.s.can_publish(1));
    EXPECT_EQ(f.out(), "");  // nothing before the broker accepts the session
    ASSERT_TRUE(f.in("2002 0100"));  // session present
    EXPECT_EQ(f.out(), "3a06000161000131" "62020002" "3d06000163000333" "3206000164000534");
    EXPECT_EQ(f.s.inflight(), 4u);
    // The broker's own resend of its unreleased QoS 2 message is not handed on twice.
    auto again = f.in("3c06 0001 71 0007 37");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(f.out(), "50020007");
    // New publishes take identifiers after the carried ones, and the
    // acknowledgements of the carried ones free them.
    f.s.publish("n", "", 1, false);
    EXPECT_EQ(f.out(), "320500016e0006");
    for (const char* ack : {"4002 0001", "7002 0002", "5002 0003", "4002 0005"}) EXPECT_TRUE(f.in(ack));
    EXPECT_EQ(f.out(), "62020003");
    EXPECT_TRUE(f.in("7002 0003"));
    EXPECT_EQ(f.s.inflight(), 1u);

    // A connection that ends again before the CONNACK leaves the same, went-out
    // marks included.
    Fixture g;
    g.s.resume(Ended().left);
    const Session::Unfinished twice = g.s.end();
    ASSERT_EQ(twice.own.size(), 4u);
    EXPECT_TRUE(twice.own[0].went_out);
    EXPECT_FALSE(twice.own[3].went_out);
    EXPECT_EQ(twice.received_qos2, (std::vector<std::uint16_t>{7}));
}

TEST(MqttSession, ABrokerThatLostTheSessionGetsEveryUnfinishedPublishAgain) {
    Fixture f;
    f.s.resume(Ended().left);
    ASSERT_TRUE(f.in("2002 0000"));  // no session present
    // The PUBLISH whose PUBREL was owed goes again too: its receipt went with the broker's session.
    EXPECT_EQ(f.out(), "3a06000161000131" "3c06000162000232" "3d06000163000333" "3206000164000534");
    // The broker's identifiers start afresh: 7 is a new message.
    auto fresh = f.in("3406 0001 71 0007 38");
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ(std::get<Session::Message>(**fresh).payload, "8");
    EXPECT_TRUE(f.in("5002 0002"));
    EXPECT_EQ(f.out(), "50020007" "62020002");
}

TEST(MqttSession, HeldPublishesAreBoundedByTheirBytes) {
    Fixture f;
    f.connect();
    const std::string quarter(kMaxInflightBytes / 4, 'p');
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(f.s.can_publish(1));
        f.s.publish("t", quarter, 1, false);
    }
    EXPECT_TRUE(f.s.can_publish(2));
    f.s.publish("t", quarter, 2, false);  // the last one taken crosses the bound
    EXPECT_GE(f.s.inflight_bytes(), kMaxInflightBytes);
    EXPECT_FALSE(f.s.can_publish(1));
    EXPECT_FALSE(f.s.can_publish(2));
    EXPECT_TRUE(f.s.can_publish(0));
    f.out();
    EXPECT_TRUE(f.in("4002 0002"));
    EXPECT_TRUE(f.s.can_publish(1));
    EXPECT_EQ(f.s.inflight(), 3u);
}

TEST(MqttSession, IdentifiersWrapAndSkipThoseInUse) {
    Fixture f;
    f.connect();
    f.s.publish("t", "", 1, false);  // identifier 1, never acknowledged
    for (int id = 2; id <= 65535; ++id) {
        f.s.publish("t", "", 1, false);
        f.s.sent(f.s.output().size(), f.t0);
        EXPECT_TRUE(f.in(fmt::format("4002 {:04x}", id)));
    }
    f.out();
    auto sub = f.s.subscribe("s", 0);
    ASSERT_TRUE(sub);
    EXPECT_EQ(*sub, 2);
    EXPECT_EQ(f.out(), "82060002000173" "00");
}

TEST(MqttSession, IncomingMessagesAreHandedOnOnceAndAcknowledged) {
    Fixture f;
    f.connect();
    auto message = [](const Result<std::optional<Session::Event>>& e) -> std::string {
        if (!e || !*e) return "(none)";
        const auto& m = std::get<Session::Message>(**e);
        return std::string(m.topic) + "=" + std::string(m.payload);
    };
    EXPECT_EQ(message(f.in("3005 0001 61 7879")), "a=xy");
    EXPECT_EQ(f.out(), "");
    EXPECT_EQ(message(f.in("3206 0001 61 0007 31")), "a=1");
    EXPECT_EQ(f.out(), "40020007");
    EXPECT_EQ(message(f.in("3406 0001 61 0008 32")), "a=2");
    EXPECT_EQ(message(f.in("3c06 0001 61 0008 32")), "(none)");  // the broker's resend before PUBREL
    EXPECT_EQ(f.out(), "50020008" "50020008");
    EXPECT_EQ(message(f.in("6202 0008")), "(none)");
    EXPECT_EQ(f.out(), "70020008");
    EXPECT_EQ(message(f.in("3406 0001 61 0008 33")), "a=3");  // the identifier is free again
    EXPECT_EQ(message(f.in("6202 0999")), "(none)");          // unknown: completed all the same
    EXPECT_EQ(f.out(), "50020008" "70020999");
}

TEST(MqttSession, SubscriptionsAndTheirAcknowledgements) {
    Fixture f;
    f.connect();
    auto id = f.s.subscribe("in/x", 2);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 1);
    EXPECT_EQ(f.out(), "82090001" "0004696e2f78" "02");
    EXPECT_FALSE(f.s.subscribe("", 1));
    EXPECT_FALSE(f.s.subscribe("bad\xff", 1));
    auto e = f.in("9004 0001 0280");
    ASSERT_TRUE(e && *e);
    const auto& s = std::get<Session::Subscribed>(**e);
    EXPECT_EQ(s.packet_id, 1);
    ASSERT_EQ(s.codes.size(), 2u);
    EXPECT_EQ(s.codes[1], 0x80);
    EXPECT_TRUE(f.in("b002 0001"));  // UNSUBACK: nothing was asked, nothing happens
}

TEST(MqttSession, KeepAlivePingsWhenQuietAndGivesUpOnSilence) {
    Fixture f;
    EXPECT_EQ(f.s.next_tick(), Clock::time_point::max());  // before the CONNACK the attempt's limit holds
    f.connect();
    EXPECT_EQ(f.s.next_tick(), f.t0 + 10s);
    EXPECT_TRUE(f.s.tick(f.t0 + 9s));
    EXPECT_EQ(f.out(), "");
    // Traffic in one direction only still pings: the other side went quiet.
    EXPECT_TRUE(f.in("3003 0001 61", f.t0 + 8s));
    EXPECT_EQ(f.s.next_tick(), f.t0 + 10s);
    EXPECT_TRUE(f.s.tick(f.t0 + 10s));
    EXPECT_EQ(f.out(f.t0 + 10s), "c000");
    EXPECT_EQ(f.s.next_tick(), f.t0 + 20s);
    EXPECT_TRUE(f.in("d000", f.t0 + 11s));
    f.s.sent(0, f.t0 + 15s);  // nothing sent: no change
    EXPECT_EQ(f.s.next_tick(), f.t0 + 20s);
    EXPECT_TRUE(f.s.tick(f.t0 + 20s));
    EXPECT_EQ(f.out(f.t0 + 20s), "c000");
    auto silent = f.s.tick(f.t0 + 30s);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "Network timeout");
}

}  // namespace
}  // namespace tavik::mqtt

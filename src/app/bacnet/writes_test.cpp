#include "bacnet/writes.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bacnet/client.hpp"

using namespace tavik;
using namespace tavik::bacnet;

namespace {

constexpr std::uint32_t kAnalog = 2, kBinary = 5, kMultiState = 19;

BacnetWriteRequest request(std::uint32_t type, std::uint32_t instance, const json::Value& v) {
    auto value = present_value_for(type, v);
    EXPECT_TRUE(value.ok());
    return BacnetWriteRequest{type, instance, value.ok() ? *value : bacnet_codec::ApplicationDataValue{}, {}};
}

// "AnalogValue1=30.5": what a device would be written, in the model's words.
std::string text(const BacnetWriteRequest& r) {
    return fmt::format("{}={}", object_key({r.object_type, r.instance}), json::to_compact(model_value(r.value)));
}

std::vector<std::string> drain(WriteQueue& q, std::size_t device) {
    std::vector<std::string> out;
    while (auto r = q.pop(device)) out.push_back(text(*r));
    return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(WriteQueue, EveryChangeWaitsInOrderForItsOwnDevice) {
    WriteQueue q(2);
    for (const auto& [device, r] : std::vector<std::pair<std::size_t, BacnetWriteRequest>>{
             {0, request(kBinary, 1, true)},
             {1, request(kAnalog, 3, 1)},
             {0, request(kBinary, 1, false)},
             {0, request(kAnalog, 3, 30.5)},
             {0, request(kBinary, 1, true)},
         })
        EXPECT_EQ(q.push(device, r).outcome, WriteQueue::Outcome::Queued);
    EXPECT_EQ(q.waiting(0), 4u);
    EXPECT_EQ(drain(q, 0), (Texts{"BinaryValue1=true", "BinaryValue1=false", "AnalogValue3=30.5", "BinaryValue1=true"}));
    EXPECT_EQ(drain(q, 1), (Texts{"AnalogValue3=1.0"}));
    EXPECT_EQ(q.merged(), 0u);
    // A device the queue does not have takes nothing.
    EXPECT_EQ(q.push(2, request(kAnalog, 1, 1)).outcome, WriteQueue::Outcome::Closed);
}

TEST(WriteQueue, PastTheBoundANewerValueReplacesItsObjectsNewestAndEachOverflowIsToldOnce) {
    WriteQueue q(2, 4);
    for (const auto& r : {request(kAnalog, 1, 1), request(kBinary, 1, true), request(kAnalog, 1, 2),
                          request(kBinary, 1, false)})
        EXPECT_EQ(q.push(0, r).outcome, WriteQueue::Outcome::Queued);

    auto pushed = q.push(0, request(kAnalog, 1, 3));
    EXPECT_EQ(pushed.outcome, WriteQueue::Outcome::Merged);
    EXPECT_TRUE(pushed.overflow_began);
    EXPECT_EQ(pushed.waiting, 4u);
    pushed = q.push(0, request(kAnalog, 1, 4));
    EXPECT_EQ(pushed.outcome, WriteQueue::Outcome::Merged);
    EXPECT_FALSE(pushed.overflow_began);  // the same overflow
    // An object with nothing waiting keeps its place past the bound.
    pushed = q.push(0, request(kMultiState, 1, 7));
    EXPECT_EQ(pushed.outcome, WriteQueue::Outcome::Queued);
    EXPECT_EQ(pushed.waiting, 5u);
    // Another device's writes are none of this overflow's business.
    EXPECT_EQ(q.push(1, request(kBinary, 1, true)).outcome, WriteQueue::Outcome::Queued);
    EXPECT_EQ(q.merged(), 2u);

    // The values before the overflow stay where they were; the newest goes last.
    ASSERT_TRUE(q.pop(0));
    EXPECT_EQ(text(*q.pop(0)), "BinaryValue1=true");
    // Under the bound again: the next replacement begins a new overflow.
    EXPECT_EQ(q.push(0, request(kAnalog, 1, 5)).outcome, WriteQueue::Outcome::Queued);
    pushed = q.push(0, request(kAnalog, 1, 6));
    EXPECT_EQ(pushed.outcome, WriteQueue::Outcome::Merged);
    EXPECT_TRUE(pushed.overflow_began);
    EXPECT_EQ(q.merged(), 3u);
    EXPECT_EQ(drain(q, 0), (Texts{"BinaryValue1=false", "AnalogValue1=4.0", "MultiStateValue1=7", "AnalogValue1=6.0"}));
    EXPECT_EQ(drain(q, 1), (Texts{"BinaryValue1=true"}));

    q.close();
    EXPECT_EQ(q.push(0, request(kAnalog, 1, 1)).outcome, WriteQueue::Outcome::Closed);
    EXPECT_EQ(q.waiting(0), 0u);
}

TEST(WriteQueue, ValuesAreCheckedForTheObjectsType) {
    struct Case {
        std::uint32_t type;
        const char* value;
        const char* refusal;  // empty: taken
    };
    for (const Case& c : std::vector<Case>{
             {kAnalog, "30.5", ""},
             {kAnalog, "-4", ""},
             {kAnalog, R"("warm")", R"(expected float, got "warm")"},
             {kAnalog, "true", "expected float, got true"},
             {kAnalog, "null", "expected float, got null"},
             {kBinary, "false", ""},
             {kBinary, "1", "expected bool, got 1"},
             {kBinary, R"("on")", R"(expected bool, got "on")"},
             {kMultiState, "3", ""},
             {kMultiState, "0", ""},
             {kMultiState, "2.5", "expected unsigned, got 2.5"},
             {kMultiState, "-1", "expected unsigned, got -1"},
         }) {
        const auto v = present_value_for(c.type, json::Value::parse(c.value));
        if (*c.refusal == '\0') {
            EXPECT_TRUE(v.ok()) << c.type << " " << c.value;
        } else {
            ASSERT_FALSE(v.ok()) << c.type << " " << c.value;
            EXPECT_EQ(v.error(), std::string("[bacnet] Error to send packet to device. Wrong Data Type, ") + c.refusal);
        }
    }
    const auto other = present_value_for(0, json::Value(1));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "[bacnet] Error to send packet to device. Object type ObjectAnalogInput not implemented yet!");
}

TEST(WriteQueue, TheModelCallbackQueuesOnlyWhatTheDeviceCanTake) {
    auto queue = std::make_shared<WriteQueue>(1, 2);
    const auto context = [&queue](std::uint32_t type) {
        return statra::Context(std::make_shared<BacnetWriteContext>(BacnetWriteContext{type, 3, {}, 0, "dev1", queue}));
    };
    const std::string path = "/bacnet/status/dev1/AnalogValue3/PresentValue";
    const auto write = [&](const json::Value& v, statra::ChangeOrigin origin = statra::ChangeOrigin::rest()) {
        ::testing::internal::CaptureStdout();
        bacnet_model_event(path, json::Value(), v, origin, context(kAnalog));
        return ::testing::internal::GetCapturedStdout();
    };

    // A good value, then one the type refuses: the good one still waits, alone.
    EXPECT_EQ(write(30.5), "[bacnet] callback:" + path + ", val:30.5\n");
    EXPECT_EQ(write("warm"), "[bacnet] callback:" + path + ", val:\"warm\"\n"
                             "[bacnet] Error to send packet to device. Wrong Data Type, expected float, got \"warm\"\n");
    EXPECT_EQ(queue->waiting(0), 1u);
    // The model's own publications of the device's value are never written back.
    EXPECT_EQ(write(12, statra::ChangeOrigin::system()), "");
    EXPECT_EQ(queue->waiting(0), 1u);

    // Past the bound of 2: one line for the overflow, however many it replaces.
    EXPECT_EQ(write(31), "[bacnet] callback:" + path + ", val:31\n");
    const std::string overflow = write(32);
    EXPECT_NE(overflow.find("[bacnet] 2 writes wait for device dev1: a newer value of an object now replaces its "
                            "waiting one, counted in /bacnet/status/writesMerged\n"),
              std::string::npos)
        << overflow;
    EXPECT_EQ(write(33), "[bacnet] callback:" + path + ", val:33\n");
    EXPECT_EQ(queue->merged(), 2u);
    EXPECT_EQ(drain(*queue, 0), (Texts{"AnalogValue3=30.5", "AnalogValue3=33.0"}));

    // A context of another kind is not ours; a client that has gone takes nothing.
    ::testing::internal::CaptureStdout();
    bacnet_model_event(path, json::Value(), json::Value(1), statra::ChangeOrigin::rest(),
                       statra::Context(std::make_shared<int>(1)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    queue->close();
    EXPECT_EQ(write(34), "[bacnet] Unable to send callback event: sending on a closed channel\n");
}

TEST(WriteQueue, AWriterFasterThanTheTurnsLosesOnlyWhatIsCountedAndNeverItsOrder) {
    WriteQueue q(1, 8);
    constexpr int kValues = 5000;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int v = 1; v <= kValues; ++v) (void)q.push(0, request(kMultiState, 1, v));
        written = true;
    });
    // Turns as the client takes them: what waits when each begins.
    std::vector<std::uint64_t> taken;
    while (!written || q.waiting(0) > 0) {
        for (std::size_t n = q.waiting(0); n > 0; --n)
            if (auto r = q.pop(0)) taken.push_back(std::get<std::uint64_t>(r->value));
    }
    writer.join();
    ASSERT_FALSE(taken.empty());
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()) &&
                std::adjacent_find(taken.begin(), taken.end()) == taken.end());
    EXPECT_EQ(taken.back(), std::uint64_t{kValues});
    EXPECT_EQ(taken.size() + q.merged(), std::size_t{kValues});
}

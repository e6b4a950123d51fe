// The character-device backend against a stand-in kernel (standin_kernel.hpp):
// the codes and fields of every request, the value calls and the edge records.
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "common/sys_path.hpp"
#include "gpio/cdev_backend.hpp"
#include "gpio/line.hpp"
#include "gpio_fake/standin_kernel.hpp"

namespace tavik::gpio {
namespace {

using namespace test;

class CdevBackend_ : public ::testing::Test {
public:
    void SetUp() override {
        // Three chips, listed out of name order; the search goes by label.
        const std::string dev = sys_path("/dev");
        kernel.add_chip(dev, "gpiochip2", kGpioC, 32);
        kernel.add_chip(dev, "gpiochip0", kGpioA, 32);
        kernel.add_chip(dev, "gpiochip1", "74hc595", 8);
        backend = cdev_backend(kernel);
    }
    std::unique_ptr<Line> take(const char* label, unsigned offset, Request how, const char* consumer) {
        auto line = take_line(*backend, {label, offset}, how, consumer, "");
        EXPECT_TRUE(line) << (line ? "" : line.error());
        return line ? std::move(*line) : nullptr;
    }

    StandInKernel kernel;
    std::unique_ptr<Backend> backend;
};

// What each kind of line asks of the kernel: one request, on the chip with
// the label, by the interface's own codes and fields.
TEST_F(CdevBackend_, RequestsAreTheLineHandleAndLineEventCalls) {
    struct Case {
        const char* name;
        const char* chip;
        unsigned offset;
        Request how;
        const char* consumer;
    } cases[] = {
        {"output", kGpioC, 4, Request::Output, "tavik-app"},
        {"input", kGpioA, 31, Request::Input, "tavik-app"},
        {"falling edges", kGpioA, 6, Request::FallingEdges, "tavik-app-events"},
        {"pull-up", "74hc595", 7, Request::Output, "tavik-app"},
        {"label cut to 31", kGpioC, 0, Request::Output, "a-consumer-label-of-forty-characters-xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel.clear_calls();
        auto line = take(c.chip, c.offset, c.how, c.consumer);
        ASSERT_TRUE(line);
        const auto calls = kernel.calls();
        ASSERT_FALSE(calls.empty());
        // The search asked every chip up to the match, then the match again.
        for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].request, kChipInfo);
        const auto& req = calls.back();
        EXPECT_EQ(req.chip, c.chip);
        const std::string label = std::string(c.consumer).substr(0, 31);
        if (c.how == Request::FallingEdges) {
            ASSERT_EQ(req.request, kLineEvent);
            ASSERT_EQ(req.arg.size(), 48u);
            EXPECT_EQ(u32_at(req.arg, 0), c.offset);
            EXPECT_EQ(u32_at(req.arg, 4), 0x01u) << "handle flags: input";
            EXPECT_EQ(u32_at(req.arg, 8), 0x02u) << "event flags: falling edge only";
            EXPECT_EQ(text_at(req.arg, 12, 32), label);
        } else {
            ASSERT_EQ(req.request, kLineHandle);
            ASSERT_EQ(req.arg.size(), 364u);
            EXPECT_EQ(u32_at(req.arg, 356), 1u) << "one line";
            EXPECT_EQ(u32_at(req.arg, 0), c.offset);
            EXPECT_EQ(u32_at(req.arg, 256), c.how == Request::Output ? 0x02u : 0x01u) << "direction flags";
            EXPECT_EQ(req.arg[260], 0) << "default value low";
            EXPECT_EQ(text_at(req.arg, 324, 32), label);
        }
    }
}

TEST_F(CdevBackend_, DrivesAndReadsThroughTheHandleValueCalls) {
    auto out = take(kGpioC, 9, Request::Output, "tavik-app");
    ASSERT_TRUE(out);
    for (bool high : {true, false, true}) {
        kernel.clear_calls();
        ASSERT_TRUE(out->set(high).ok());
        const auto calls = kernel.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].request, kSetValues);
        EXPECT_EQ(calls[0].chip, kGpioC);
        EXPECT_EQ(calls[0].arg[0], high ? 1 : 0);
        EXPECT_EQ(kernel.level(kGpioC, 9), high);
    }
    // An event handle's level is read by the same call on its own descriptor.
    auto in = take(kGpioA, 6, Request::FallingEdges, "tavik-app-events");
    ASSERT_TRUE(in);
    for (bool level : {true, false}) {
        kernel.set_level(kGpioA, 6, level);
        kernel.clear_calls();
        auto got = in->get();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, level);
        const auto calls = kernel.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].request, kGetValues);
        EXPECT_EQ(calls[0].chip, kGpioA);
    }
}

// The edge records of an event line: 16 bytes each, read one at a time after
// the wait says the line has one.
TEST_F(CdevBackend_, EdgeRecordsFromTheEventLine) {
    auto a = take(kGpioA, 6, Request::FallingEdges, "tavik-app-events");
    const int a_end = kernel.write_end(kGpioA, 6);
    auto b = take(kGpioA, 4, Request::FallingEdges, "tavik-app-events");
    const int b_end = kernel.write_end(kGpioA, 4);
    ASSERT_TRUE(a && b);
    Line* lines[] = {a.get(), b.get()};
    EXPECT_FALSE(backend->wait_events(lines, 0)) << "nothing pending";

    const uint64_t late = 0x0123'4567'89AB'CDEFull;  // past 2038 and 2106 in nanoseconds
    std::vector<uint8_t> bytes = record(1'000'000'000, 2);
    auto more = record(late, 1);
    bytes.insert(bytes.end(), more.begin(), more.end());
    ASSERT_EQ(::write(b_end, bytes.data(), bytes.size()), 32);
    auto ready = backend->wait_events(lines, 1000);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, (std::vector<bool>{false, true}));
    auto first = b->read_event();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->timestamp_ns, 1'000'000'000u);
    EXPECT_FALSE(first->rising);
    auto second = b->read_event();
    ASSERT_TRUE(second) << "one record a read: the second is still there";
    EXPECT_EQ(second->timestamp_ns, late);
    EXPECT_TRUE(second->rising);

    // A short record or an id that is neither edge is a failed read, never an edge.
    auto unknown = record(5, 3);
    ASSERT_EQ(::write(a_end, unknown.data(), 16), 16);
    EXPECT_FALSE(a->read_event());
    ASSERT_EQ(::write(a_end, unknown.data(), 12), 12);
    EXPECT_FALSE(a->read_event());
}

TEST(CdevEdgeRecord, ParsesTheRecordLayout) {
    struct Case {
        uint64_t timestamp;
        uint32_t id;
        bool valid;
        bool rising;
    } cases[] = {
        {0, 1, true, true},
        {UINT64_MAX, 2, true, false},
        {4'102'444'800'000'000'000ull, 2, true, false},  // 2100-01-01
        {7, 0, false, false},
        {7, 3, false, false},
        {7, 0x0100'0002, false, false},  // the id is all four bytes, not the low one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = record(c.timestamp, c.id);
        auto e = parse_edge_record(std::span<const uint8_t, 16>(r.data(), 16));
        ASSERT_EQ(e.has_value(), c.valid);
        if (!e) continue;
        EXPECT_EQ(e->timestamp_ns, c.timestamp);
        EXPECT_EQ(e->rising, c.rising);
    }
}

TEST_F(CdevBackend_, FailuresCarryTheKernelsText) {
    kernel.set_busy(kGpioC, 9);
    auto busy = take_line(*backend, {kGpioC, 9}, Request::Output, "tavik-app", "[gpio] ");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Device or resource busy (os error 16)");
    auto offset = take_line(*backend, {"74hc595", 8}, Request::Output, "tavik-app", "[gpio] ");
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error(), "Invalid argument (os error 22)");
    auto missing = take_line(*backend, {kGpioB, 12}, Request::Output, "tavik-app", "[gpio] ");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "[gpio] Failed to find the chip: b0004100.nuc980-gpio");
}

}  // namespace
}  // namespace tavik::gpio

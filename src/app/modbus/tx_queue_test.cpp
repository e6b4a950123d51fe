#include "modbus/tx_queue.hpp"

#include <gtest/gtest.h>

#include "modbus/test_support.hpp"

namespace tavik::modbus {
namespace {

using nlohmann::json;
using statra::ChangeOrigin;
using testing::LogCapture;

TEST(TxQueue, CoalescesByPathInPlace) {
    TxQueue q(4);
    for (int v : {10, 11}) EXPECT_EQ(push_tx_event(q, {"/modbus/status/1/a", v}), PushResult::Queued);
    EXPECT_EQ(push_tx_event(q, {"/modbus/status/1/b", 1}), PushResult::Queued);
    EXPECT_EQ(push_tx_event(q, {"/modbus/status/1/a", 12}), PushResult::Queued);
    auto first = take_tx_event(q);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/modbus/status/1/a");
    EXPECT_EQ(first->value, 12);
    EXPECT_EQ(take_tx_event(q)->path, "/modbus/status/1/b");
    EXPECT_FALSE(take_tx_event(q));

    TxQueue none(0);
    EXPECT_EQ(push_tx_event(none, {"/modbus/status/1/a", 1}), PushResult::Full);
}

TEST(TxQueue, EchoFilter) {
    struct Case {
        const char* path;
        ChangeOrigin origin;
        bool write;
    };
    const Case cases[] = {
        {"/modbus/status/1/a", ChangeOrigin::modbus(1), false},
        {"/modbus/status/1", ChangeOrigin::modbus(1), false},
        {"/modbus/status/1/a", ChangeOrigin::modbus(2), true},
        {"/modbus/status/1/a", ChangeOrigin::rest(), true},
        {"/modbus/status/1/a", ChangeOrigin::automation(), true},
        {"/modbus/status//a", ChangeOrigin::modbus(0), true},
        {"/modbus/status/x/a", ChangeOrigin::modbus(0), true},
        {"/other/1/a", ChangeOrigin::modbus(1), true},
        {"/modbus/status/18446744073709551615/a", ChangeOrigin::modbus(18446744073709551615ull), false},
        {"/modbus/status/18446744073709551616/a", ChangeOrigin::modbus(0), true},
    };
    for (const auto& c : cases) EXPECT_EQ(modbus_echo_filter(c.path, c.origin), c.write) << c.path;
}

TEST(TxQueue, CallbacksQueueAndReportAFullQueue) {
    LogCapture::get().take();
    auto q = std::make_shared<TxQueue>(2);
    const statra::Context ctx(q);
    modbus_tcp_event("/modbus/status/1/a", 0, 1, ChangeOrigin::rest(), ctx);
    modbus_tcp_event("/modbus/status/1/a", 0, 1, ChangeOrigin::modbus(1), ctx);  // own publish
    modbus_tcp_event("/modbus/status/1/b", 0, 2, ChangeOrigin::modbus(2), ctx);
    modbus_tcp_event("/modbus/status/1/c", 0, json{{"x", 1}}, ChangeOrigin::rest(), ctx);
    modbus_rtu_event("/modbus/status/1/d", 0, 4, ChangeOrigin::rest(), ctx);
    modbus_rtu_event("/modbus/status/1/e", 0, 5, ChangeOrigin::rest(), statra::Context());
    modbus_rtu_event("/modbus/status/1/f", 0, 6, ChangeOrigin::rest(), statra::Context(std::make_shared<int>(3)));
    EXPECT_EQ(q->size(), 2u);
    auto logs = LogCapture::get().take();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].source, LogSource::ModbusTcp);
    EXPECT_EQ(logs[0].message, "Event from model dropped (TCP TX queue full)");
    EXPECT_EQ(logs[0].detail, "path=/modbus/status/1/c value={\"x\":1} queue_size=2");
    EXPECT_EQ(logs[1].source, LogSource::ModbusRtu);
    EXPECT_EQ(logs[1].message, "Event from model dropped (RTU TX queue full)");
}

}  // namespace
}  // namespace tavik::modbus

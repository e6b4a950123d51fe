/*
 * Runs the serial and TCP bus thread bodies against scripted devices and checks what they request,
 * publish and log, and when. Most tests fill a bus context, queue any writes first, then call the
 * thread body directly on the test's own thread; it returns once the fake environment's run time
 * is used up and its stop function says so. Clients made by the fixture note each request with its
 * time, so the checks afterwards read a finished record. The last test instead runs a real thread
 * on real time, to show that a queued change ends a long wait.
 */
#include "modbus/poll.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "modbus/test_support.hpp"
#include "test_support/eventually.hpp"

namespace tavik::modbus {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Call;
using testing::client_error;
using testing::FakeClient;
using testing::FakeBusEnv;
using testing::LogCapture;

// The poll interval is in milliseconds and decides how the register is treated: 1000 is read about
// once a second, 0 is never read but can still be written, and no value together with `read_once`
// is read once per connection.
RegisterRuntime reg(const char* name, uint16_t address, std::optional<uint64_t> poll, bool read_once = false,
                    RegisterType table = RegisterType::HoldingRegister) {
    ModbusDefinitionRegisterConf d;
    d.enabled = true;
    d.name = name;
    d.register_type = table;
    d.register_address = address;
    d.data_type = table == RegisterType::Coil ? DataType::Bool : DataType::UInt16;
    d.poll_frequency = poll;
    d.read_once = read_once;
    d.writable = true;
    // The two numbers turn up in different checks: 1 is the device part of write paths such as
    // "/modbus/status/1/a", while 9 is the unit that requests carry.
    return make_register_runtime(d, ModbusDevice{1, "m", 9});
}

// A device whose holding registers hold their address plus `bias`.
ClientResult device(const Request& r, uint16_t bias = 0) {
    if (r.function == FunctionCode::ReadHoldingRegisters) {
        std::vector<uint16_t> words;
        // Values follow from addresses, so a read of 2 registers at 5 gives 5 and 6, and a value
        // taken from the wrong register would show.
        for (uint16_t i = 0; i < r.quantity; ++i) words.push_back(static_cast<uint16_t>(r.address + i + bias));
        return testing::registers(std::move(words));
    }
    if (r.function == FunctionCode::ReadCoils) return testing::bits(std::vector<bool>(r.quantity, true));
    // Every other function is answered as a successful write, so a script only needs its own
    // branch for the failures it wants.
    return make_write_ack(r);
}

// Shares one call record and one open counter among all clients a test opens, so checks can span a
// reconnect. Clients hold the address of `env`; a test may assign a new FakeBusEnv to it, which
// keeps that address valid, and takes `stopped()` and `env()` from it only afterwards.
class Poll : public ::testing::Test {
protected:
    // The log capture outlives a single test, so entries left by an earlier one are thrown away;
    // checks on `logs[0]` depend on it.
    void SetUp() override { LogCapture::get().take(); }
    ClientOpener opener(FakeClient::Script script) {
        return [this, script]() -> Result<std::unique_ptr<ModbusClient>> {
            // Counted before the failure check, so failed opens are part of `opens`: one failure
            // followed by one success gives 2.
            ++opens;
            if (fail_opens > 0) {
                --fail_opens;
                return err("No such file or directory (os error 2)");
            }
            return std::unique_ptr<ModbusClient>(std::make_unique<FakeClient>(script, &calls, &env));
        };
    }
    // Keeps the order of the calls and filters by function code alone, so despite its name it also
    // fetches writes.
    std::vector<Call> reads(FunctionCode f) const {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.request.function == f) out.push_back(c);
        return out;
    }
    FakeBusEnv env{10s};
    std::vector<Call> calls;
    int opens = 0;
    int fail_opens = 0;
};

TEST_F(Poll, RtuReadsEveryIntervalWithTheGapBeforeEachRequest) {
    RtuBusContext bus;
    bus.port = "/dev/ttyX";
    // The closing check asks for 3 ms between requests, just under this gap of 3.281 ms.
    bus.request_gap = 3281us;
    bus.read_timeout = 250ms;
    bus.registers = {reg("a", 1, 1000), reg("b", 2, std::nullopt, true), reg("w", 3, 0)};
    bus.queue = std::make_shared<TxQueue>(8);
    bus.open = opener([](uint8_t, const Request& r) { return device(r); });
    fail_opens = 1;
    bus.stopped = env.stopped();
    modbus_rtu_poll_thread(bus, env.env());

    auto logs = LogCapture::get().take();
    ASSERT_GE(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "Failed to open Modbus RTU port");
    EXPECT_EQ(logs[0].detail, "port=/dev/ttyX err=No such file or directory (os error 2)");
    EXPECT_EQ(opens, 2);
    // The failed open cleared all three values and waited 5 s before the next try.
    ASSERT_GE(env.published().size(), 3u);
    EXPECT_TRUE(env.published()[0].value.is_null());
    auto r = reads(FunctionCode::ReadHoldingRegisters);
    ASSERT_FALSE(r.empty());
    // The failed open at the start is followed by a 5 s sleep, so no request can come earlier.
    EXPECT_GE(r[0].at, 5000ms);
    // "a" about once a second over the remaining 5 s, "b" once, "w" never.
    int a = 0, b = 0;
    for (const auto& c : r) {
        EXPECT_EQ(c.unit, 9);
        EXPECT_EQ(c.timeout, 250ms);
        if (c.request.address == 1) ++a;
        if (c.request.address == 2) ++b;
        EXPECT_NE(c.request.address, 3);
    }
    // Reads fall at roughly 5, 6, 7, 8 and 9 s of the 10 s run; the pauses before each request
    // push them slightly later, hence a range.
    EXPECT_GE(a, 4);
    EXPECT_LE(a, 5);
    EXPECT_EQ(b, 1);
    // Every request is preceded by the gap.
    for (std::size_t i = 0; i + 1 < r.size(); ++i) EXPECT_GE(r[i + 1].at - r[i].at, 3ms);
}

TEST_F(Poll, RtuWritesCoalesceAndThreeFailuresReopenThePort) {
    RtuBusContext bus;
    bus.port = "p";
    bus.request_gap = 2ms;
    bus.registers = {reg("a", 1, 0), reg("b", 2, 0)};
    bus.queue = std::make_shared<TxQueue>(8);
    // Counts down only for writes to address 2, because the conditions before it stop the
    // evaluation for anything else. It is used up by the three attempts, so a fourth write to "b"
    // would succeed and be recorded.
    int write_failures_left = 3;
    bus.open = opener([&](uint8_t, const Request& r) -> ClientResult {
        if (r.function == FunctionCode::WriteSingleRegister && r.address == 2 && write_failures_left-- > 0)
            return Err{client_error(ClientError::Kind::TimedOut, "Operation timed out")};
        return device(r);
    });
    // All three changes are queued before the thread body runs, so they wait together under one
    // path and only 12 is left to send.
    for (int v : {10, 11, 12}) (void)push_tx_event(*bus.queue, {"/modbus/status/1/a", v});
    (void)push_tx_event(*bus.queue, {"/modbus/status/1/b", 5});
    env = FakeBusEnv(200ms);
    bus.stopped = env.stopped();
    modbus_rtu_poll_thread(bus, env.env());
    auto w = reads(FunctionCode::WriteSingleRegister);
    // Exactly four also shows that the change for "b" is not tried again after the reopen: it left
    // the queue before its first attempt, and a retry would make a fifth call.
    ASSERT_EQ(w.size(), 4u);  // a once with the latest value, then three failed attempts for b
    EXPECT_EQ(w[0].request.registers, std::vector<uint16_t>{12});
    // Differs from the bus's read timeout, which is left at its default of 250 ms here, so a
    // mix-up of the two would be caught.
    EXPECT_EQ(w[0].timeout, kRtuWriteTimeout);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(w[static_cast<std::size_t>(i)].request.address, 2);
    EXPECT_EQ(opens, 2);
    EXPECT_TRUE(env.published().empty());  // a reopen does not clear values
}

TEST_F(Poll, TcpClearsBeforeEveryConnectAndReconnectsAfterTransportErrors) {
    TcpBusContext bus;
    bus.target = "127.0.0.1:1502";
    bus.request_timeout = 1000ms;
    bus.polling_delay = 5ms;
    bus.idle_pause = 5ms;
    bus.registers = {reg("a", 1, 100), reg("once", 2, std::nullopt, true)};
    bus.queue = std::make_shared<TxQueue>(8);
    int reads_left_before_reset = 3;
    bus.connect = opener([&](uint8_t, const Request& r) -> ClientResult {
        // The third read of "a" fails and no other: the counter reaches 0 once and then runs
        // negative, so the connection opened after the reset stays up.
        if (r.function == FunctionCode::ReadHoldingRegisters && r.address == 1 && --reads_left_before_reset == 0)
            return Err{client_error(ClientError::Kind::Io, "Connection reset by peer (os error 104)", 0,
                                    "ConnectionReset")};
        return device(r);
    });
    fail_opens = 1;
    env = FakeBusEnv(20s, BusKind::Tcp);
    bus.stopped = env.stopped();
    modbus_tcp_poll_thread(bus, env.env());

    auto logs = LogCapture::get().take();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[0].source, LogSource::ModbusTcp);
    EXPECT_EQ(logs[0].message, "Failed to connect to Modbus TCP device");
    EXPECT_EQ(logs[0].detail, "target=127.0.0.1:1502 err=No such file or directory (os error 2)");
    EXPECT_EQ(logs[1].message, "Transport error while reading device");
    EXPECT_EQ(opens, 3);
    // Connects at 3 s (fails), 3+1+3 = 7 s, and 5 s after the reset.
    auto r = reads(FunctionCode::ReadHoldingRegisters);
    // The first read follows the connect at 7 s after one 5 ms polling delay, well inside the 100
    // ms window checked here.
    ASSERT_FALSE(r.empty());
    EXPECT_GE(r[0].at, 7000ms);
    EXPECT_LT(r[0].at, 7100ms);
    // The read-once register is read again after the reconnect.
    int once = 0;
    for (const auto& c : r) {
        if (c.request.address == 2) ++once;
    }
    // Once on each of the two connections that opened; the first attempt never got as far as a
    // read.
    EXPECT_EQ(once, 2);
    // Values are cleared before every connect: three rounds of two nulls.
    int nulls = 0;
    for (const auto& p : env.published()) nulls += p.value.is_null();
    EXPECT_EQ(nulls, 6);
}

// A failure nobody foresaw in one read (an allocation that fails) costs the
// connection in hand, as a transport error does: the bus's values go null, the
// thread goes on and polls again.
TEST_F(Poll, AFailedAllocationCostsTheConnectionNotTheThread) {
    for (const BusKind kind : {BusKind::Tcp, BusKind::Rtu}) {
        SCOPED_TRACE(kind == BusKind::Tcp ? "tcp" : "rtu");
        // Both bus kinds run within one test and share the fixture, so the record, the counter and
        // the log are emptied for each.
        calls.clear();
        opens = 0;
        LogCapture::get().take();
        env = FakeBusEnv(20s, kind);
        // The first read succeeds and the second throws, so a real value has been published before
        // the failure clears it.
        int reads_before_failure = 2;
        auto script = [&](uint8_t, const Request& r) -> ClientResult {
            if (r.function == FunctionCode::ReadHoldingRegisters && --reads_before_failure == 0)
                throw std::bad_alloc();
            return device(r);
        };
        std::vector<RegisterRuntime> registers = {reg("a", 1, 1000)};
        if (kind == BusKind::Tcp) {
            TcpBusContext bus;
            bus.target = "127.0.0.1:1502";
            bus.request_timeout = 1000ms;
            bus.polling_delay = 5ms;
            bus.idle_pause = 5ms;
            bus.registers = registers;
            bus.queue = std::make_shared<TxQueue>(8);
            bus.connect = opener(script);
            bus.stopped = env.stopped();
            modbus_tcp_poll_thread(bus, env.env());
        } else {
            RtuBusContext bus;
            bus.port = "/dev/ttyX";
            bus.request_gap = 2ms;
            bus.read_timeout = 250ms;
            bus.registers = registers;
            bus.queue = std::make_shared<TxQueue>(8);
            bus.open = opener(script);
            bus.stopped = env.stopped();
            modbus_rtu_poll_thread(bus, env.env());
        }
        auto logs = LogCapture::get().take();
        ASSERT_GE(logs.size(), 1u);
        EXPECT_EQ(logs[0].message, "Modbus poll failed");
        EXPECT_EQ(logs[0].detail, kind == BusKind::Tcp ? "bus=127.0.0.1:1502 err=out of memory"
                                                       : "bus=/dev/ttyX err=out of memory");
        EXPECT_EQ(opens, 2);
        // Read, failed, cleared, read again and on until the end.
        std::vector<nlohmann::json> values;
        for (const auto& p : env.published()) values.push_back(p.value);
        // The search skips the first entry because a TCP bus publishes a null before its first
        // connect. TCP begins null, value, null and serial begins value, null; in both the null
        // found is the one from the failure, and the entry before it must be a value.
        const auto cleared = std::find(values.begin() + 1, values.end(), nlohmann::json());
        ASSERT_NE(cleared, values.end());
        EXPECT_FALSE(cleared[-1].is_null());
        EXPECT_GE(reads(FunctionCode::ReadHoldingRegisters).size(), 10u);
        EXPECT_FALSE(values.back().is_null());
    }
}

TEST_F(Poll, TcpDropsAWriteAfterThreeFailuresAndKeepsTheConnection) {
    TcpBusContext bus;
    bus.target = "t";
    bus.request_timeout = 700ms;
    bus.polling_delay = 10ms;
    bus.idle_pause = 10ms;
    bus.registers = {reg("a", 1, 0)};
    bus.queue = std::make_shared<TxQueue>(8);
    bus.connect = opener([&](uint8_t, const Request& r) -> ClientResult {
        if (r.function == FunctionCode::WriteSingleRegister)
            return Err{client_error(ClientError::Kind::Exception, "", 0x04)};
        return device(r);
    });
    (void)push_tx_event(*bus.queue, {"/modbus/status/1/a", 1});
    env = FakeBusEnv(5s, BusKind::Tcp);
    bus.stopped = env.stopped();
    modbus_tcp_poll_thread(bus, env.env());
    auto w = reads(FunctionCode::WriteSingleRegister);
    // Three attempts and a single open: on TCP a write that keeps failing is given up without
    // costing the connection, whereas on a serial bus it forces a reopen.
    ASSERT_EQ(w.size(), 3u);
    for (const auto& c : w) EXPECT_EQ(c.timeout, 700ms);
    EXPECT_EQ(opens, 1);
    int failed = 0;
    for (const auto& l : LogCapture::get().take()) failed += l.message == "Modbus write failed";
    EXPECT_EQ(failed, 3);
    // Nothing due: the thread waits for work instead of passing over its list
    // every few milliseconds; the time passes in that wait, not in idle pauses.
    EXPECT_LT(env.fake.sleeps.size(), 10u);
    EXPECT_GE(env.fake.waits, 1);
    EXPECT_GE(env.since_start(), 5s);
}

TEST_F(Poll, ABusSleepsUntilItsNextRegisterIsDue) {
    RtuBusContext bus;
    bus.port = "p";
    // Kept different from the 5 ms pause that opens each serial pass, since the passes are counted
    // below by looking for sleeps of exactly 5 ms.
    bus.request_gap = 1ms;
    bus.registers = {reg("a", 1, 1000), reg("c", 2, 2500)};
    bus.queue = std::make_shared<TxQueue>(8);
    bus.open = opener([](uint8_t, const Request& r) { return device(r); });
    env = FakeBusEnv(10s);
    bus.stopped = env.stopped();
    modbus_rtu_poll_thread(bus, env.env());
    int a = 0, c = 0;
    for (const auto& call : reads(FunctionCode::ReadHoldingRegisters)) (call.request.address == 1 ? a : c)++;
    // Each read starts a little after its due time, so the delays add up and the tenth read may
    // fall outside the run.
    EXPECT_GE(a, 9);
    EXPECT_LE(a, 10);
    EXPECT_EQ(c, 4);  // at 0, 2.5, 5 and 7.5 s
    // One pass (and its 5 ms pause) for each round of reads, not one every few
    // milliseconds in between.
    const auto passes = std::count(env.fake.sleeps.begin(), env.fake.sleeps.end(), std::chrono::microseconds(5ms));
    // Registers due together, as both are at the start, are read in the same pass, so there may be
    // fewer passes than reads.
    EXPECT_LE(passes, a + c);
}

TEST_F(Poll, AQueuedWriteWakesABusWithNothingDue) {
    // Register "a" is written but never read: the bus thread waits without a
    // deadline (an hour at a time) until a change is queued.
    std::atomic<int> writes{0};
    RtuBusContext bus;
    bus.port = "p";
    bus.registers = {reg("a", 1, 0)};
    bus.queue = std::make_shared<TxQueue>(8);
    // Does not use the fixture's `opener`: this client runs on the bus thread, and the call list
    // and open counter are plain members without a lock. Only the atomic counter crosses threads.
    bus.open = [&writes]() -> Result<std::unique_ptr<ModbusClient>> {
        return std::unique_ptr<ModbusClient>(std::make_unique<FakeClient>(
            [&writes](uint8_t, const Request& r) {
                if (r.function == FunctionCode::WriteSingleRegister) ++writes;
                return device(r);
            },
            nullptr, nullptr));
    };
    // Real time and the program's own wait, without the model.
    DeviceEnv real = modbus_device_env(BusKind::Rtu);
    real.set = [](const std::string&, nlohmann::json, bool) {};
    // Counts the waits on the queue, so each round's change is queued while
    // the thread waits for one.
    std::atomic<int> waits{0};
    // The original function is copied into the capture before the member is replaced, so `inner`
    // is the real wait and not this wrapper calling itself. Only waits given a wake function are
    // counted, as `wait_for_work` gives one.
    real.sleep_until = [&waits, inner = real.sleep_until](Instant until, const std::function<void(Instant)>& wake) {
        if (wake) ++waits;
        inner(until, wake);
    };
    std::atomic<bool> stop{false};
    bus.stopped = [&stop] { return stop.load(); };
    std::thread thread([&] { modbus_rtu_poll_thread(bus, real); });
    for (int round = 1; round <= 3; ++round) {
        if (!tavik::test_support::eventually([&] { return waits.load() >= round; })) {
            // Leaves the loop rather than the test, so that the stop and join below still run;
            // destroying a thread that is still joinable ends the program.
            ADD_FAILURE() << "the thread never waited before round " << round;
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(push_tx_event(*bus.queue, {"/modbus/status/1/a", round}), PushResult::Queued);
        while (writes < round && std::chrono::steady_clock::now() - t0 < 10s) std::this_thread::sleep_for(1ms);
        // Equality, not just a minimum: each change must lead to one write and no repeats.
        EXPECT_EQ(writes, round);
        // Far below the hour the thread would otherwise wait, so only the push can have woken it.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    // Must be set before the push. Woken first, the thread could still see false, write the change
    // and go back to an hour's wait, and the join would hang on it.
    stop = true;
    (void)push_tx_event(*bus.queue, {"/modbus/status/1/a", 0});  // wakes it to see the stop
    thread.join();
}

}  // namespace
}  // namespace tavik::modbus

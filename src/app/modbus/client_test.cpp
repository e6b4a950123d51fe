#include <gtest/gtest.h>

#include "modbus/rtu_client.hpp"
#include "modbus/sim_slave.hpp"
#include "modbus/tcp_client.hpp"
#include "serial/fake_line.hpp"
#include "test_support/hex.hpp"
#include "test_support/loopback.hpp"

namespace tavik::modbus {
namespace {

using namespace std::chrono_literals;
using testing::SimSlave;

// For calls the device answers: long enough for a loaded machine, never waited
// out when the code under test is right. Only the silences use short time-outs.
constexpr auto kAnswered = 5s;

class Client : public ::testing::TestWithParam<SimSlave::Mode> {
protected:
    void SetUp() override {
        if (GetParam() == SimSlave::Mode::Rtu) {
            serial::SerialSettings s;
            s.baud_rate = 115200;
            s.exclusive = false;
            auto c = open_rtu_client(slave.path(), s);
            ASSERT_TRUE(c.ok()) << c.error();
            client = std::move(c.value());
        } else {
            auto a = parse_ipv4("127.0.0.1");
            ASSERT_TRUE(a.ok());
            auto c = connect_tcp_client(a.value(), slave.port(), kAnswered);
            ASSERT_TRUE(c.ok()) << c.error();
            client = std::move(c.value());
        }
    }
    ClientResult read(uint16_t address, uint16_t qty, std::chrono::milliseconds timeout = kAnswered) {
        auto r = make_read_request(FunctionCode::ReadHoldingRegisters, address, qty);
        return client->call(7, r.value(), timeout);
    }
    bool rtu() const { return GetParam() == SimSlave::Mode::Rtu; }

    SimSlave slave{GetParam()};
    std::unique_ptr<ModbusClient> client;
};

TEST_P(Client, AnswersAndFaults) {
    auto ok = read(100, 2);
    ASSERT_TRUE(ok.ok()) << ok.error().text;
    EXPECT_EQ(ok->registers, (std::vector<uint16_t>{100, 101}));

    struct Case {
        uint16_t address;
        ClientError::Kind kind;
    };
    const Case faults[] = {
        {900, ClientError::Kind::TimedOut},
        {901, ClientError::Kind::Exception},
        {903, ClientError::Kind::Protocol},
        {904, ClientError::Kind::Protocol},
    };
    for (const auto& f : faults) {
        const bool silent = f.kind == ClientError::Kind::TimedOut;
        const auto timeout = silent ? 200ms : std::chrono::milliseconds(kAnswered);
        const auto start = std::chrono::steady_clock::now();
        auto r = read(f.address, 2, timeout);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.ok()) << f.address;
        EXPECT_EQ(r.error().kind, f.kind) << f.address << " " << r.error().text;
        if (f.kind == ClientError::Kind::Exception) {
            EXPECT_EQ(r.error().exception_code, 2);
            EXPECT_EQ(client_error_text(r.error()), "IllegalDataAddress");
        }
        if (silent) {
            // Ends at its time-out: not before, and not long after however loaded the machine.
            EXPECT_GE(took, 200ms);
            EXPECT_LT(took, 3s);
        } else {
            // A wrong answer ends the call at once; it does not wait out the time-out.
            EXPECT_LT(took, timeout / 2) << f.address;
        }
        // The bus goes on after every fault.
        auto again = read(100, 1);
        ASSERT_TRUE(again.ok()) << f.address << " " << again.error().text;
        EXPECT_EQ(again->registers, std::vector<uint16_t>{100});
    }

    // A short answer is told apart from other faults, with what it held.
    auto shortened = read(902, 2);
    ASSERT_FALSE(shortened.ok());
    EXPECT_EQ(shortened.error().kind, ClientError::Kind::WrongLength);
    EXPECT_EQ(shortened.error().text, "Invalid response length: 1 registers for 2 asked");
    EXPECT_EQ(shortened.error().answer.registers, std::vector<uint16_t>{902});

    auto slow = read(906, 3);
    ASSERT_TRUE(slow.ok()) << slow.error().text;
    EXPECT_EQ(slow->registers, (std::vector<uint16_t>{906, 907, 908}));
}

TEST_P(Client, LateAnswerIsNotTakenForTheNextOne) {
    auto late = read(905, 1, 100ms);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, ClientError::Kind::TimedOut);
    // On a serial line the request gap lets the late frame arrive and be discarded:
    // the next request goes out once the late frame is on the line.
    if (rtu()) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (slave.answers() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(slave.answers(), 1);
    }
    auto next = read(100, 1);
    ASSERT_TRUE(next.ok()) << next.error().text;
    EXPECT_EQ(next->registers, std::vector<uint16_t>{100});
}

TEST_P(Client, WritesAndRefusedWrites) {
    auto w = client->call(7, make_write_single_register(100, 0xBEEF), kAnswered);
    ASSERT_TRUE(w.ok()) << w.error().text;
    auto refused = client->call(7, make_write_single_coil(901, true), kAnswered);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ClientError::Kind::Exception);
    auto writes = slave.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].unit, 7);
    EXPECT_EQ(writes[0].pdu, (std::vector<uint8_t>{0x06, 0x00, 0x64, 0xBE, 0xEF}));
    EXPECT_EQ(writes[1].pdu, (std::vector<uint8_t>{0x05, 0x03, 0x85, 0xFF, 0x00}));
}

TEST_P(Client, DisappearingDevice) {
    auto r = read(907, 1);
    ASSERT_FALSE(r.ok());
    if (rtu()) {
        EXPECT_EQ(r.error().kind, ClientError::Kind::Protocol);  // noise from the line
    } else {
        EXPECT_EQ(r.error().kind, ClientError::Kind::Io);
        EXPECT_EQ(r.error().io_kind, "UnexpectedEof");
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Client, ::testing::Values(SimSlave::Mode::Rtu, SimSlave::Mode::Tcp),
                         [](const auto& p) { return p.param == SimSlave::Mode::Rtu ? "Rtu" : "Tcp"; });

TEST(TcpConnect, RefusedAndBadAddresses) {
    // A port bound but not listening refuses, and stays ours while the test runs:
    // a freed port could be taken by a test running beside this one.
    test_support::LoopbackSocket held({.backlog = -1});
    auto c = connect_tcp_client(parse_ipv4("127.0.0.1").value(), held.port(), kAnswered);
    held.close();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "Connection refused (os error 111)");
    for (const char* bad : {"::1", "localhost", "1.2.3", "1.2.3.256", "01.2.3.4", " 1.2.3.4", ""}) {
        auto a = parse_ipv4(bad);
        ASSERT_FALSE(a.ok()) << bad;
        EXPECT_EQ(a.error(), "invalid IPv4 address syntax");
    }
    EXPECT_TRUE(parse_ipv4("10.0.0.255").ok());
}

// On a simulated line: the time limit covers the whole answer, however it is
// split, on the line's clock; bytes left from before the request are not its answer.
TEST(RtuClientOnALine, TimeLimitCoversTheWholeAnswer) {
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;  // between the answer's seven bytes, the first after one gap
        bool answered;
        std::chrono::milliseconds took;
    };
    const Case cases[] = {
        {"ends in time", 28ms, true, 196ms},
        {"ends late", 30ms, false, 200ms},
    };
    for (const Case& c : cases) {
        auto owned = std::make_unique<serial::FakeSerialLine>();
        serial::FakeSerialLine& line = *owned;
        line.arrive(test_support::hex("07 03 02 00 65 F0 6F"));  // an earlier request's late answer
        line.on_write = [&](std::span<const uint8_t>) {
            const auto answer = test_support::hex("07 03 02 00 64 31 AF");
            for (std::size_t i = 0; i < answer.size(); ++i)
                line.arrive({answer[i]}, c.gap * static_cast<int>(i + 1));
        };
        RtuClient client(std::move(owned));
        const serial::LineInstant start = line.now();
        auto r = client.call(7, make_read_request(FunctionCode::ReadHoldingRegisters, 100, 1).value(), 200ms);
        EXPECT_EQ(line.now() - start, c.took) << c.name;
        ASSERT_EQ(r.ok(), c.answered) << c.name;
        if (c.answered) {
            EXPECT_EQ(r->registers, std::vector<uint16_t>{100}) << c.name;
        } else {
            EXPECT_EQ(r.error().kind, ClientError::Kind::TimedOut) << c.name;
        }
    }
}

}  // namespace
}  // namespace tavik::modbus

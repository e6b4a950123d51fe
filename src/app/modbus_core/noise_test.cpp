// Every parser, fed noise and damaged frames: no crash, no read past the input
// (run under AddressSanitizer), and verdicts that keep their promises.
#include <gtest/gtest.h>

#include "modbus_core/pdu.hpp"
#include "modbus_core/rtu.hpp"
#include "modbus_core/tcp.hpp"
#include "test_support/hex.hpp"

using namespace tavik::modbus;
using tavik::test_support::hex;

namespace {
struct Lcg {
    uint32_t state;
    uint32_t next() { return state = state * 1664525u + 1013904223u; }
    uint8_t byte() { return static_cast<uint8_t>(next() >> 24); }
};
}  // namespace

TEST(ModbusNoise, ParsersKeepTheirPromises) {
    Lcg rng{12345};
    const Request requests[] = {
        *make_read_request(FunctionCode::ReadHoldingRegisters, 0, 125),
        *make_read_request(FunctionCode::ReadCoils, 0, 2000),
        make_write_single_coil(1, true),
        *make_write_multiple_registers(1, {1, 2, 3}),
    };
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> buf(rng.next() % 300);
        for (auto& b : buf) b = rng.byte();
        // Often start like a plausible answer so the deeper branches are reached.
        if (buf.size() > 2 && round % 2 == 0) {
            buf[0] = 1;
            buf[1] = static_cast<uint8_t>(rng.next() % 2 ? 0x03 : 0x10);
        }

        auto rtu = check_rtu_response(buf, 1, buf.size() > 1 ? buf[1] & 0x7F : 3);
        if (rtu.need_more()) {
            EXPECT_GT(rtu.length, buf.size());
            EXPECT_LE(rtu.length, max_rtu_frame_size);
        }
        if (rtu.complete()) {
            EXPECT_LE(rtu.length, buf.size());
            EXPECT_LE(rtu.length, max_rtu_frame_size);
        }
        auto req = check_rtu_request(buf);
        if (!req.failed()) {
            EXPECT_LE(req.length, max_rtu_frame_size);
        }
        if (req.complete()) {
            EXPECT_LE(req.length, buf.size());
        }

        auto tcp = check_tcp_frame(buf);
        if (!tcp.failed()) {
            EXPECT_LE(tcp.length, max_tcp_frame_size);
        }
        if (tcp.complete()) {
            EXPECT_LE(tcp.length, buf.size());
        }

        auto parsed = parse_request_pdu(buf);
        if (parsed.status == RequestParse::Status::Ok) {
            EXPECT_EQ(encode_request_pdu(parsed.request), buf);
        }
        EXPECT_FALSE(describe_request_pdu(buf).empty());

        for (const auto& r : requests) {
            auto response = parse_response_pdu(r, buf);
            if (response.ok() && response->kind == Response::Kind::Registers) {
                EXPECT_LE(response->registers.size(), max_read_registers);
            }
            if (response.ok() && response->kind == Response::Kind::Bits) {
                EXPECT_LE(response->bits.size(), r.quantity);
            }
        }
    }
}

TEST(ModbusNoise, EverySingleBitFlipIsCaught) {
    for (const char* text : {"11 03 06 AE 41 56 52 43 40 49 AD", "11 05 00 AC FF 00 4E 8B", "01 83 02 C0 F1"}) {
        const auto frame = hex(text);
        for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
            auto damaged = frame;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            auto v = check_rtu_response(damaged, frame[0], frame[1] & 0x7F);
            EXPECT_FALSE(v.complete()) << text << " bit " << bit;
        }
    }
}

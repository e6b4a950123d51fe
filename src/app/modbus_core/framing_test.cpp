// Frames here come from the published Modbus protocol documents' examples or were worked out
// by hand with an independent CRC-16/MODBUS; none is produced by the codec under test.
#include <gtest/gtest.h>

#include "common/panic.hpp"
#include "modbus_core/rtu.hpp"
#include "modbus_core/tcp.hpp"
#include "test_support/hex.hpp"

using namespace tavik::modbus;
using tavik::test_support::hex;
using tavik::test_support::to_hex;
using Status = FrameVerdict::Status;
using K = FrameErrorKind;
using std::chrono::microseconds;

TEST(RtuFrame, BuildAppendsCrcLowByteFirst) {
    EXPECT_EQ(to_hex(build_rtu_frame(0x01, hex("03 00 6B 00 03"))), "01 03 00 6B 00 03 74 17");
    EXPECT_EQ(to_hex(build_rtu_frame(0x11, hex("05 00 AC FF 00"))), "11 05 00 AC FF 00 4E 8B");
    // Every unit identifier goes out as it is, broadcast 0 and 248..255 included.
    EXPECT_EQ(to_hex(build_rtu_frame(0xFF, hex("04 00 01 00 01"))), "FF 04 00 01 00 01 75 D4");
    EXPECT_EQ(to_hex(build_rtu_frame(0x00, hex("06 00 05 12 34"))), "00 06 00 05 12 34 95 6D");
    EXPECT_EQ(to_hex(build_rtu_frame(0xF7, hex("03 00 00 00 02"))), "F7 03 00 00 00 02 D0 9D");

    EXPECT_EQ(build_rtu_frame(1, std::vector<uint8_t>(253, 0)).size(), 256u);
    EXPECT_THROW(build_rtu_frame(1, std::vector<uint8_t>(254, 0)), tavik::Panic);
    EXPECT_THROW(build_rtu_frame(1, {}), tavik::Panic);

    auto frame = hex("11 03 06 AE 41 56 52 43 40 49 AD");
    EXPECT_EQ(to_hex({rtu_pdu(frame).begin(), rtu_pdu(frame).end()}), "03 06 AE 41 56 52 43 40");
}

TEST(RtuFrame, ResponseVerdicts) {
    struct Case {
        const char* bytes;
        uint8_t unit;
        uint8_t function;
        Status status;
        std::size_t length;  // needed total, or frame length
        K kind;
    };
    const Case cases[] = {
        // complete answers
        {"11 03 06 AE 41 56 52 43 40 49 AD", 0x11, 0x03, Status::Complete, 11, {}},
        {"11 01 05 CD 6B B2 0E 1B 45 E6", 0x11, 0x01, Status::Complete, 10, {}},
        {"11 02 03 AC DB 35 20 18", 0x11, 0x02, Status::Complete, 8, {}},
        {"11 05 00 AC FF 00 4E 8B", 0x11, 0x05, Status::Complete, 8, {}},
        {"11 06 00 01 00 03 9A 9B", 0x11, 0x06, Status::Complete, 8, {}},
        {"11 0F 00 13 00 0A 26 99", 0x11, 0x0F, Status::Complete, 8, {}},
        {"11 10 00 01 00 02 12 98", 0x11, 0x10, Status::Complete, 8, {}},
        {"01 83 02 C0 F1", 0x01, 0x03, Status::Complete, 5, {}},
        {"11 81 02 C0 54", 0x11, 0x01, Status::Complete, 5, {}},
        {"F7 03 04 3F C0 00 00 60 14", 0xF7, 0x03, Status::Complete, 9, {}},
        // bytes after the frame are not part of it
        {"01 83 02 C0 F1 00 00", 0x01, 0x03, Status::Complete, 5, {}},
        // waiting: empty, unit only, up to the byte count, inside data, CRC missing
        {"", 0x11, 0x03, Status::NeedMore, 5, {}},
        {"11", 0x11, 0x03, Status::NeedMore, 5, {}},
        {"11 03", 0x11, 0x03, Status::NeedMore, 5, {}},
        {"11 03 06", 0x11, 0x03, Status::NeedMore, 11, {}},
        {"11 03 06 AE 41 56 52 43 40 49", 0x11, 0x03, Status::NeedMore, 11, {}},
        {"11 05 00 AC", 0x11, 0x05, Status::NeedMore, 8, {}},
        {"01 83", 0x01, 0x03, Status::NeedMore, 5, {}},
        {"01 83 02 C0", 0x01, 0x03, Status::NeedMore, 5, {}},
        // ugly: bad CRC (flipped data bit, swapped CRC bytes), other unit, other function,
        // noise first, impossible byte counts
        {"11 03 06 AE 41 56 52 43 41 49 AD", 0x11, 0x03, Status::Error, 0, K::BadCrc},
        {"11 03 06 AE 41 56 52 43 40 AD 49", 0x11, 0x03, Status::Error, 0, K::BadCrc},
        {"12 03 06 AE 41 56 52 43 40 49 AD", 0x11, 0x03, Status::Error, 0, K::WrongUnit},
        {"11 04 06 AE 41 56 52 43 40 49 AD", 0x11, 0x03, Status::Error, 0, K::WrongFunction},
        {"11 84 02", 0x11, 0x03, Status::Error, 0, K::WrongFunction},
        {"00 11 03 06", 0x11, 0x03, Status::Error, 0, K::WrongUnit},
        {"11 03 05", 0x11, 0x03, Status::Error, 0, K::WrongByteCount},
        {"11 03 FC", 0x11, 0x03, Status::Error, 0, K::WrongByteCount},
        {"11 01 FB", 0x11, 0x01, Status::Error, 0, K::WrongByteCount},
        {"11 2B 0E", 0x11, 0x2B, Status::Error, 0, K::UnsupportedFunction},
    };
    for (const auto& c : cases) {
        auto v = check_rtu_response(hex(c.bytes), c.unit, c.function);
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(v.status, c.status) << v.error.text;
        if (c.status == Status::Error) EXPECT_EQ(v.error.kind, c.kind) << v.error.text;
        else EXPECT_EQ(v.length, c.length);
    }
    // The largest read answer: 125 registers, 255 bytes in all.
    std::vector<uint8_t> big = hex("01 03 FA");
    big.resize(3 + 250, 0x5A);
    auto v = check_rtu_response(big, 1, 3);
    EXPECT_TRUE(v.need_more());
    EXPECT_EQ(v.length, 255u);
}

TEST(RtuFrame, ResponseFedByteByByte) {
    const auto frame = hex("11 03 06 AE 41 56 52 43 40 49 AD");
    for (std::size_t n = 0; n < frame.size(); ++n) {
        auto v = check_rtu_response(std::span(frame).first(n), 0x11, 0x03);
        ASSERT_TRUE(v.need_more()) << n;
        EXPECT_GT(v.length, n);
        EXPECT_LE(v.length, frame.size());
    }
    EXPECT_TRUE(check_rtu_response(frame, 0x11, 0x03).complete());
}

TEST(RtuFrame, RequestVerdicts) {
    struct Case {
        const char* bytes;
        Status status;
        std::size_t length;
        K kind;
    };
    const Case cases[] = {
        {"01 03 00 6B 00 03 74 17", Status::Complete, 8, {}},
        {"11 01 00 13 00 25 0E 84", Status::Complete, 8, {}},
        {"11 02 00 C4 00 16 BA A9", Status::Complete, 8, {}},
        {"11 05 00 AC FF 00 4E 8B", Status::Complete, 8, {}},
        {"11 06 00 01 00 03 9A 9B", Status::Complete, 8, {}},
        {"11 0F 00 13 00 0A 02 CD 01 BF 0B", Status::Complete, 11, {}},
        {"11 10 00 01 00 02 04 00 0A 01 02 C6 F0", Status::Complete, 13, {}},
        {"", Status::NeedMore, 8, {}},
        {"11 10 00 01 00 02", Status::NeedMore, 9, {}},
        {"11 10 00 01 00 02 04 00", Status::NeedMore, 13, {}},
        {"01 03 00 6B 00 03 74 18", Status::Error, 0, K::BadCrc},
        {"11 10 00 01 00 7C F8", Status::Error, 0, K::Overlong},
        {"11 2B 0E 01 00", Status::Error, 0, K::UnsupportedFunction},
    };
    for (const auto& c : cases) {
        auto v = check_rtu_request(hex(c.bytes));
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(v.status, c.status) << v.error.text;
        if (c.status == Status::Error) EXPECT_EQ(v.error.kind, c.kind);
        else EXPECT_EQ(v.length, c.length);
    }
}

TEST(RtuTiming, CharacterTimesFromBaudRate) {
    EXPECT_EQ(character_bits(5, 1, false), 6u);
    EXPECT_EQ(character_bits(8, 2, true), 11u);

    struct Case {
        uint32_t baud, bits;
        long t35, t15;
    };
    const Case cases[] = {
        {9600, 9, 3281, 1406},    // 9 × 3,500,000 / 9600 = 3281.25
        {19200, 9, 1640, 703},    // the last rate with computed gaps
        {19201, 9, 1750, 750},    // fixed above 19200
        {38400, 9, 1750, 750},
        {1200, 11, 32083, 13750},
        {300, 10, 116666, 50000},
        {1, 11, 38500000, 16500000},  // no overflow in the product
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtu_t35(c.baud, c.bits), microseconds(c.t35)) << c.baud;
        EXPECT_EQ(rtu_t15(c.baud, c.bits), microseconds(c.t15)) << c.baud;
    }
    EXPECT_THROW(rtu_t35(0, 9), tavik::Panic);

    // The pause before a request: the longer of t3.5 and the polling delay.
    EXPECT_EQ(rtu_request_pause(9600, 9, 0), microseconds(3281));
    EXPECT_EQ(rtu_request_pause(9600, 9, 5), microseconds(5000));
    EXPECT_EQ(rtu_request_pause(38400, 9, 1), microseconds(1750));
    EXPECT_EQ(rtu_request_pause(9600, 9, UINT64_MAX), microseconds(int64_t{1000} << 40));
}

TEST(TcpFrame, BuildAndVerdicts) {
    EXPECT_EQ(to_hex(build_tcp_frame(0x0001, 0x11, hex("03 00 6B 00 03"))), "00 01 00 00 00 06 11 03 00 6B 00 03");
    EXPECT_EQ(to_hex(build_tcp_frame(0xBEEF, 0xFF, hex("83 02"))), "BE EF 00 00 00 03 FF 83 02");
    EXPECT_EQ(build_tcp_frame(1, 1, std::vector<uint8_t>(253, 0)).size(), 260u);
    EXPECT_THROW(build_tcp_frame(1, 1, std::vector<uint8_t>(254, 0)), tavik::Panic);

    struct Case {
        const char* bytes;
        Status status;
        std::size_t length;
        K kind;
    };
    const Case cases[] = {
        {"00 01 00 00 00 06 11 03 00 6B 00 03", Status::Complete, 12, {}},
        {"00 01 00 00 00 06 11 03 00 6B 00 03 00 02", Status::Complete, 12, {}},  // next frame follows
        {"12 34 00 00 00 02 01 11", Status::Complete, 8, {}},                     // PDU of one byte
        {"", Status::NeedMore, 8, {}},
        {"00 01 00 00 00", Status::NeedMore, 8, {}},
        {"00 01 00 00 00 06 11 03", Status::NeedMore, 12, {}},
        {"00 01 00 00 00 FE", Status::NeedMore, 260, {}},                           // largest frame
        {"00 01 00 01", Status::Error, 0, K::WrongProtocol},
        {"00 01 FF FF 00 06 11", Status::Error, 0, K::WrongProtocol},
        {"00 01 00 00 00 01 11", Status::Error, 0, K::BadLength},                   // unit without PDU
        {"00 01 00 00 00 00", Status::Error, 0, K::BadLength},
        {"00 01 00 00 00 FF", Status::Error, 0, K::BadLength},                      // 254-byte PDU
        {"00 01 00 00 FF FF", Status::Error, 0, K::BadLength},
    };
    for (const auto& c : cases) {
        auto v = check_tcp_frame(hex(c.bytes));
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(v.status, c.status) << v.error.text;
        if (c.status == Status::Error) EXPECT_EQ(v.error.kind, c.kind);
        else EXPECT_EQ(v.length, c.length);
    }

    auto frame = hex("BE EF 00 00 00 06 FE 04 00 08 00 01");
    auto h = read_mbap_header(frame);
    EXPECT_EQ(h, (MbapHeader{0xBEEF, 0, 6, 0xFE}));
    EXPECT_EQ(to_hex({tcp_pdu(frame).begin(), tcp_pdu(frame).end()}), "04 00 08 00 01");

    EXPECT_TRUE(check_tcp_response_header(h, 0xBEEF, 0xFE).ok());
    auto stale = check_tcp_response_header(h, 0xBEF0, 0xFE);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().kind, K::WrongTransaction);
    auto other = check_tcp_response_header(h, 0xBEEF, 0x01);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind, K::WrongUnit);
}

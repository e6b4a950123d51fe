#include "modbus_net/mbap_stream.hpp"

#include <gtest/gtest.h>

#include "test_support/hex.hpp"

namespace tavik::modbus {
namespace {

using test_support::hex;

TEST(MbapAssembler, FramesSplitAndJoinedAnyway) {
    // Two requests in one segment, the second split across two feeds.
    auto a = hex("00 01 00 00 00 06 11 03 00 6B 00 03");
    auto b = hex("00 02 00 00 00 06 FF 04 00 00 00 01");
    MbapAssembler asm_;
    std::vector<uint8_t> first(a);
    first.insert(first.end(), b.begin(), b.begin() + 5);
    asm_.feed(first.data(), first.size());
    StreamRead r = asm_.next();
    ASSERT_EQ(r.kind, StreamRead::Kind::Frame);
    EXPECT_EQ(r.frame.header.transaction_id, 1);
    EXPECT_EQ(r.frame.header.unit_id, 0x11);
    EXPECT_EQ(r.frame.pdu, hex("03 00 6B 00 03"));
    EXPECT_EQ(asm_.next().kind, StreamRead::Kind::NeedMore);
    asm_.feed(b.data() + 5, b.size() - 5);
    r = asm_.next();
    ASSERT_EQ(r.kind, StreamRead::Kind::Frame);
    EXPECT_EQ(r.frame.header.transaction_id, 2);
    EXPECT_EQ(r.frame.header.unit_id, 0xFF);
    EXPECT_TRUE(asm_.empty());
}

TEST(MbapAssembler, BrokenHeadersFail) {
    const char* cases[] = {
        "00 01 00 01 00 06 01 03 00 00 00 01",  // protocol identifier 1
        "00 01 00 00 00 01 01",                 // length 1: no function code
        "00 01 00 00 01 00 01 03",              // length 256: over the frame limit
        "00 01 00 00 FF FF 01 03",              // length 65535
    };
    for (const char* c : cases) {
        MbapAssembler asm_;
        auto bytes = hex(c);
        asm_.feed(bytes.data(), bytes.size());
        StreamRead r = asm_.next();
        EXPECT_EQ(r.kind, StreamRead::Kind::Failed) << c;
        EXPECT_FALSE(r.error.empty()) << c;
    }
}

TEST(MbapAssembler, ResponseFrameKeepsTransactionAndUnit) {
    MbapHeader h{0xBEEF, 0, 6, 0x2A};
    auto frame = response_frame(h, make_exception_response(0x03, ExceptionCode::IllegalDataAddress));
    EXPECT_EQ(frame, hex("BE EF 00 00 00 03 2A 83 02"));
}

}  // namespace
}  // namespace tavik::modbus

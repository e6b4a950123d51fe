/*
 * Feeds literal frames to RTU and TCP transactions and checks the verdict, the values read and the
 * bytes left over. The RTU tables run each case with several piece sizes, because the verdict must
 * not depend on how the serial line splits an answer. The TCP test instead keeps one pending
 * buffer across calls, as a connection would. Nearly all cases ask unit 1 for the same two
 * registers, so the good answer is always 0x000A, 0x0102.
 */
#include "modbus_core/transaction.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "modbus_core/rtu.hpp"
#include "test_support/hex.hpp"

namespace tavik::modbus {
namespace {

using test_support::hex;
using Kind = TransactionStep::Kind;

// Two registers from address 0; a fitting answer therefore has a byte count of 4.
Request read_two() { return make_read_request(FunctionCode::ReadHoldingRegisters, 0, 2).value(); }

// Feeds the answer in pieces of `chunk` bytes; the last step.
TransactionStep feed_rtu(RtuTransaction& t, const std::vector<uint8_t>& bytes, std::size_t chunk) {
    TransactionStep step;
    // Stops at the first verdict, so bytes behind it may never be handed over.
    for (std::size_t at = 0; at < bytes.size() && step.kind == Kind::NeedMore; at += chunk) {
        // The smallest of piece, remainder and room, so the copy neither reads past the answer nor
        // writes past the buffer.
        const std::size_t n = std::min({chunk, bytes.size() - at, t.room().size()});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, t.room().begin());
        step = t.received(n);
    }
    return step;
}

TEST(RtuTransaction, JudgesTheAnswerAsItArrives) {
    const Request request = read_two();
    struct Case {
        const char* label;
        const char* answer;
        Kind kind;
    } cases[] = {
        {"registers", "01 03 04 00 0A 01 02 5A 60", Kind::Answered},
        {"bytes beyond the frame are not part of it", "01 03 04 00 0A 01 02 5A 60 FF FF", Kind::Answered},
        {"exception answer", "01 83 02 C0 F1", Kind::Answered},
        {"another unit", "02 03 04 00 0A 01 02 69 60", Kind::Failed},
        {"bad CRC", "01 03 04 00 0A 01 02 5A 61", Kind::Failed},
        {"not yet whole", "01 03 04 00 0A", Kind::NeedMore},
    };
    for (const auto& c : cases) {
        // Single bytes put a judgement after every byte, 3 splits fields in the middle, and 256
        // delivers each of these answers in one read.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
            SCOPED_TRACE(std::string(c.label) + " in pieces of " + std::to_string(chunk));
            RtuTransaction t(1, request);
            // Unit 1, function 3, address 0, count 2, then the two CRC bytes.
            EXPECT_EQ(t.frame(), hex("01 03 00 00 00 02 C4 0B"));
            EXPECT_FALSE(t.started());
            const TransactionStep step = feed_rtu(t, hex(c.answer), chunk);
            EXPECT_EQ(step.kind, c.kind) << step.error;
            if (c.kind == Kind::Failed) {
                EXPECT_FALSE(step.error.empty());
            }
        }
    }
    RtuTransaction t(1, request);
    auto step = feed_rtu(t, hex("01 03 04 00 0A 01 02 5A 60"), 2);
    // The four data bytes pair up high byte first: 00 0A is 10 and 01 02 is 258.
    EXPECT_EQ(step.response.registers, (std::vector<uint16_t>{0x000A, 0x0102}));
    RtuTransaction e(1, request);
    step = feed_rtu(e, hex("01 83 02 C0 F1"), 5);
    // Function byte 0x83 is 0x03 with bit 7 set; the 02 after it is the exception code.
    EXPECT_EQ(step.response.kind, Response::Kind::Exception);
    EXPECT_EQ(step.response.exception_code, 2);
}

// unit, then the PDU in hex, framed with its CRC.
std::vector<uint8_t> rtu(uint8_t unit, const char* pdu) { return build_rtu_frame(unit, hex(pdu)); }

// Joins frames in the order in which they would arrive on the line.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RtuTransaction, ThrowsForeignAnswersAwayWhenAsked) {
    const Request request = read_two();
    const auto ours = rtu(1, "03 04 00 0A 01 02");
    auto bad_crc = rtu(7, "03 04 00 0A 01 02");
    // One flipped bit in the last CRC byte: the length still fits and only the checksum is wrong.
    bad_crc.back() ^= 1;
    struct Case {
        const char* label;
        std::vector<uint8_t> answer;
        Kind kind;
        std::size_t skipped;
        FrameErrorKind error = FrameErrorKind::Truncated;
    };
    // The first five cases hold sound foreign frames, which are counted and removed. In the write
    // echo case 8 and 5 bytes go before our 9 are reached, hence a count of 2. The last two cases
    // come from our own unit and function, so Skip does not apply and their content decides.
    const Case cases[] = {
        {"another unit's answer, then ours", rtu(9, "03 04 00 0B 00 0C") + ours, Kind::Answered, 1},
        {"another function's answer, then ours", rtu(1, "04 02 00 05") + ours, Kind::Answered, 1},
        {"another function's exception, then ours", rtu(1, "84 02") + ours, Kind::Answered, 1},
        {"another unit's write echo and exception, then ours",
         rtu(0, "06 00 01 00 03") + rtu(255, "83 04") + ours, Kind::Answered, 2},
        {"another unit's answer alone: ours still awaited", rtu(9, "03 04 00 0B 00 0C"), Kind::NeedMore, 1},
        {"another unit's answer with a bad CRC is noise", bad_crc + ours, Kind::Failed, 0, FrameErrorKind::BadCrc},
        {"a frame no function can tell the length of", rtu(9, "11") + ours, Kind::Failed, 0,
         FrameErrorKind::UnsupportedFunction},
        {"our unit and function with another count", rtu(1, "03 02 00 0A"), Kind::Failed, 0,
         FrameErrorKind::WrongCount},
        {"our unit and function with half a register", rtu(1, "03 03 00 0A 01"), Kind::Failed, 0,
         FrameErrorKind::WrongByteCount},
    };
    for (const auto& c : cases) {
        // In one piece, the foreign frames and ours must be worked through within a single
        // received() call. In single bytes, the first byte alone already shows a foreign unit,
        // before its function is known, and must not yet fail.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
            SCOPED_TRACE(std::string(c.label) + " in pieces of " + std::to_string(chunk));
            RtuTransaction t(1, request, RtuTransaction::Foreign::Skip);
            const TransactionStep step = feed_rtu(t, c.answer, chunk);
            EXPECT_EQ(step.kind, c.kind) << step.error;
            // Checked for failures too: noise must not be counted as a thrown away answer.
            EXPECT_EQ(t.skipped(), c.skipped);
            if (c.kind == Kind::Answered) {
                EXPECT_EQ(step.response.registers, (std::vector<uint16_t>{0x000A, 0x0102}));
            }
            if (c.kind == Kind::Failed) {
                EXPECT_EQ(step.error_kind, c.error) << step.error;
            }
        }
    }
    // Without being asked, the transaction fails on the first foreign answer.
    RtuTransaction t(1, request);
    // Our own answer follows in the same read and still does not save the transaction.
    const TransactionStep step = feed_rtu(t, rtu(1, "04 02 00 05") + ours, 256);
    EXPECT_EQ(step.kind, Kind::Failed);
    EXPECT_EQ(step.error_kind, FrameErrorKind::WrongFunction);
    // An answer of another count comes with what it held.
    RtuTransaction w(1, request);
    // A byte count of 2 is one register where two were asked. The frame itself is sound, so the
    // failure comes from parsing the PDU, which keeps the register it found.
    const TransactionStep wrong = feed_rtu(w, rtu(1, "03 02 00 0A"), 256);
    EXPECT_EQ(wrong.error, "Invalid response length: 1 registers for 2 asked");
    EXPECT_EQ(wrong.response.registers, (std::vector<uint16_t>{0x000A}));
}

TEST(TcpTransaction, SkipsLateAnswersAndKeepsWhatFollows) {
    const Request request = read_two();
    TcpTransaction t(7, 1, request);
    // Identifier 7, protocol 0, then length 6: the unit byte and a PDU of 5.
    EXPECT_EQ(t.frame(), hex("00 07 00 00 00 06 01 03 00 00 00 02"));

    // A late answer to transaction 6, this answer, and the start of something else.
    std::vector<uint8_t> pending = hex("00 06 00 00 00 07 01 03 04 00 01 00 02  00 07 00 00 00 07 01 03 04");
    // The first 13 bytes are a whole frame of transaction 6 and are removed. Of the next frame
    // only 9 of 13 bytes are there, so it stays untouched.
    EXPECT_EQ(t.judge(pending).kind, Kind::NeedMore);
    EXPECT_EQ(pending, hex("00 07 00 00 00 07 01 03 04"));
    // Four bytes complete our frame; the last three begin another, which must survive in pending.
    const auto rest = hex("00 0A 01 02  00 08 00");
    pending.insert(pending.end(), rest.begin(), rest.end());
    const TransactionStep step = t.judge(pending);
    ASSERT_EQ(step.kind, Kind::Answered) << step.error;
    EXPECT_EQ(step.response.registers, (std::vector<uint16_t>{0x000A, 0x0102}));
    EXPECT_EQ(pending, hex("00 08 00"));

    // Another unit under our transaction: refused. A broken header: nothing kept.
    std::vector<uint8_t> other_unit = hex("00 07 00 00 00 07 09 03 04 00 0A 01 02");
    // The identifier fits, so this frame is not skipped as a late one; unit 9 instead of 1 fails
    // it.
    EXPECT_EQ(t.judge(other_unit).kind, Kind::Failed);
    // Protocol identifier 1. The two bytes after the frame are discarded with it, since no frame
    // boundary is known any more.
    std::vector<uint8_t> broken = hex("00 07 00 01 00 07 01 03 04 00 0A 01 02 00 07");
    EXPECT_EQ(t.judge(broken).kind, Kind::Failed);
    EXPECT_TRUE(broken.empty());
}

}  // namespace
}  // namespace tavik::modbus

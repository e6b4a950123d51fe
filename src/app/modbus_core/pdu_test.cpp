// PDUs here follow the examples of the Modbus Application Protocol document or
// were worked out by hand; none is produced by the codec under test.
#include <gtest/gtest.h>

#include "common/panic.hpp"
#include "modbus_core/pdu.hpp"
#include "test_support/hex.hpp"

using namespace tavik::modbus;
using tavik::test_support::hex;
using tavik::test_support::to_hex;
using FC = FunctionCode;
using K = FrameErrorKind;
using PS = RequestParse::Status;

namespace {

// Turns a readable string of ones and zeros into coil values, first character first, and skips any
// other character, so spaces can mark off groups of eight. The codec puts the first value in the
// lowest bit of the first byte: "10110011" sets bits 0, 2, 3, 6 and 7, which is 4 + 8 + 64 + 128 +
// 1 = 0xCD.
std::vector<bool> bits_of(const char* ones_and_zeros) {
    std::vector<bool> out;
    for (const char* p = ones_and_zeros; *p; ++p)
        if (*p == '0' || *p == '1') out.push_back(*p == '1');
    return out;
}

// The 37 coils of the protocol document's Read Coils example (CD 6B B2 0E 1B).
const char* const coils_20_to_56 = "10110011 11010110 01001101 01110000 11011";

// Unwraps a builder's result inside table initialisers, where an ASSERT macro cannot be used
// because it returns no value. A refused request is recorded as a non-fatal failure and replaced
// by a default Request, so the test goes on but still fails.
Request must(tavik::Result<Request, FrameError> r) {
    if (!r) ADD_FAILURE() << r.error().text;
    return r ? *r : Request{};
}

}  // namespace

// Checks the builders together with encode_request_pdu, byte for byte. Address, quantity and
// register values go out high byte first.
TEST(RequestPdu, MasterBuildersEncode) {
    struct Case {
        Request request;
        const char* pdu;
    };
    // Multiple writes put a byte count between quantity and data. Ten coils need two bytes (0A,
    // then 02), with the unused high bits of the last byte zero; two registers need four (02, then
    // 04). The read at 0xFFFF for two registers shows that a range running past the last address
    // is not refused here.
    const Case cases[] = {
        {must(make_read_request(FC::ReadHoldingRegisters, 0x006B, 3)), "03 00 6B 00 03"},
        {must(make_read_request(FC::ReadCoils, 0x0013, 0x25)), "01 00 13 00 25"},
        {must(make_read_request(FC::ReadDiscreteInputs, 0x00C4, 0x16)), "02 00 C4 00 16"},
        {must(make_read_request(FC::ReadInputRegisters, 0x0008, 1)), "04 00 08 00 01"},
        {must(make_read_request(FC::ReadInputRegisters, 0xFFFF, 2)), "04 FF FF 00 02"},
        {make_write_single_coil(0x00AC, true), "05 00 AC FF 00"},
        {make_write_single_coil(0x00AC, false), "05 00 AC 00 00"},
        {make_write_single_register(0x0001, 0x0003), "06 00 01 00 03"},
        {must(make_write_multiple_coils(0x0013, bits_of("1011001110"))), "0F 00 13 00 0A 02 CD 01"},
        {must(make_write_multiple_coils(0x0000, bits_of("1"))), "0F 00 00 00 01 01 01"},
        {must(make_write_multiple_registers(0x0001, {0x000A, 0x0102})), "10 00 01 00 02 04 00 0A 01 02"},
        {must(make_write_multiple_registers(0x0064, {0x1234})), "10 00 64 00 01 02 12 34"},
    };
    // Comparing hex text rather than vectors makes a failure print both PDUs in the notation of
    // the table.
    for (const auto& c : cases) EXPECT_EQ(to_hex(encode_request_pdu(c.request)), c.pdu);
}

// Probes each limit on both sides: the largest quantity accepted and the next one refused. The
// builders also refuse 0, although parse_request_pdu accepts it from a remote master.
TEST(RequestPdu, MasterBuildersKeepToTheLimits) {
    struct Case {
        FC function;
        uint16_t quantity;
        bool ok;
    };
    // The last row has a valid quantity but is still refused, because make_read_request takes only
    // the four read functions and not a write code.
    const Case reads[] = {
        {FC::ReadHoldingRegisters, 0, false}, {FC::ReadHoldingRegisters, 1, true},
        {FC::ReadHoldingRegisters, 125, true}, {FC::ReadHoldingRegisters, 126, false},
        {FC::ReadInputRegisters, 126, false},  {FC::ReadCoils, 2000, true},
        {FC::ReadCoils, 2001, false},          {FC::ReadDiscreteInputs, 2000, true},
        {FC::ReadDiscreteInputs, 0, false},    {FC::WriteSingleRegister, 1, false},
    };
    for (const auto& c : reads)
        EXPECT_EQ(make_read_request(c.function, 0, c.quantity).ok(), c.ok) << function_name(c.function) << " " << c.quantity;

    // 123 registers take 6 + 246 = 252 bytes, and one more would make 254, past max_pdu_size. For
    // coils the limit is not a matter of size: 1969 would need 247 data bytes and still fit in
    // 253, so the quantity itself has to be checked.
    EXPECT_TRUE(make_write_multiple_registers(0, std::vector<uint16_t>(123)).ok());
    EXPECT_FALSE(make_write_multiple_registers(0, std::vector<uint16_t>(124)).ok());
    EXPECT_FALSE(make_write_multiple_registers(0, {}).ok());
    EXPECT_TRUE(make_write_multiple_coils(0, std::vector<bool>(1968)).ok());
    EXPECT_FALSE(make_write_multiple_coils(0, std::vector<bool>(1969)).ok());
    EXPECT_FALSE(make_write_multiple_coils(0, {}).ok());
    // The largest requests fit the PDU.
    EXPECT_EQ(encode_request_pdu(must(make_write_multiple_registers(0, std::vector<uint16_t>(123)))).size(), 252u);
    EXPECT_EQ(encode_request_pdu(must(make_write_multiple_coils(0, std::vector<bool>(1968)))).size(), 252u);
}

// Runs parse_request_pdu and describe_request_pdu over the same bytes, since a log line must be
// possible for a PDU that the parser refuses or does not know.
TEST(RequestPdu, ServerSideParsing) {
    struct Case {
        const char* pdu;
        PS status;
        const char* rendering;  // describe_request_pdu
    };
    // A length that does not fit the function gives Malformed; a whole PDU with a bad value gives
    // Exception. For 0x10 with quantity 2, byte count 4 followed by two bytes is Malformed, while
    // byte count 2 followed by two bytes is consistent in length but disagrees with the quantity,
    // hence Exception. Refused PDUs of the eight functions are rendered as Custom with the raw
    // data, not with decoded fields.
    const Case cases[] = {
        {"03 00 6B 00 03", PS::Ok, "ReadHoldingRegisters(107, 3)"},
        {"04 FF FF 00 02", PS::Ok, "ReadInputRegisters(65535, 2)"},  // wraps at the device's discretion
        {"03 00 00 00 00", PS::Ok, "ReadHoldingRegisters(0, 0)"},    // answered with an empty list
        {"03 00 00 00 7D", PS::Ok, "ReadHoldingRegisters(0, 125)"},
        {"03 00 00 00 7E", PS::Exception, "Custom(0x03, [00 00 00 7E])"},
        {"04 00 00 FF FF", PS::Exception, "Custom(0x04, [00 00 FF FF])"},
        {"01 00 13 00 25", PS::Ok, "ReadCoils(19, 37)"},
        {"02 00 00 07 D0", PS::Ok, "ReadDiscreteInputs(0, 2000)"},
        {"02 00 00 07 D1", PS::Exception, "Custom(0x02, [00 00 07 D1])"},
        {"05 00 AC FF 00", PS::Ok, "WriteSingleCoil(172, true)"},
        {"05 00 AC 00 00", PS::Ok, "WriteSingleCoil(172, false)"},
        {"05 00 AC 00 01", PS::Exception, "Custom(0x05, [00 AC 00 01])"},
        {"06 00 01 00 03", PS::Ok, "WriteSingleRegister(1, 3)"},
        {"0F 00 13 00 0A 02 CD 01", PS::Ok,
         "WriteMultipleCoils(19, [true, false, true, true, false, false, true, true, true, false])"},
        {"0F 00 13 00 0A 01 CD", PS::Exception, "Custom(0x0F, [00 13 00 0A 01 CD])"},
        {"10 00 01 00 02 04 00 0A 01 02", PS::Ok, "WriteMultipleRegisters(1, [10, 258])"},
        {"10 00 01 00 00 00", PS::Ok, "WriteMultipleRegisters(1, [])"},
        {"10 00 01 00 02 02 00 0A", PS::Exception, "Custom(0x10, [00 01 00 02 02 00 0A])"},
        // cannot be decoded
        {"", PS::Malformed, "Empty"},
        {"03", PS::Malformed, "Custom(0x03, [])"},
        {"03 00 6B 00", PS::Malformed, "Custom(0x03, [00 6B 00])"},
        {"03 00 6B 00 03 00", PS::Malformed, "Custom(0x03, [00 6B 00 03 00])"},
        {"0F 00 13", PS::Malformed, "Custom(0x0F, [00 13])"},
        {"10 00 01 00 02 04 00 0A", PS::Malformed, "Custom(0x10, [00 01 00 02 04 00 0A])"},
        {"10 00 01 00 02 04 00 0A 01 02 03", PS::Malformed, "Custom(0x10, [00 01 00 02 04 00 0A 01 02 03])"},
        // not served
        {"16 00 04 00 F2 00 25", PS::Unsupported, "MaskWriteRegister(4, 0x00F2, 0x0025)"},
        {"17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF", PS::Unsupported,
         "ReadWriteMultipleRegisters(3, 6, 14, [255, 255, 255])"},
        {"11", PS::Unsupported, "ReportServerId"},
        {"2B 0E 01 00", PS::Unsupported, "Custom(0x2B, [0E 01 00])"},
        {"00", PS::Unsupported, "Custom(0x00, [])"},
        {"83 00 00 00 01", PS::Unsupported, "Custom(0x83, [00 00 00 01])"},
    };
    for (const auto& c : cases) {
        // Names the PDU in the output of a failing check below, which would otherwise not tell
        // which row it belongs to.
        SCOPED_TRACE(c.pdu);
        const auto pdu = hex(c.pdu);
        auto parsed = parse_request_pdu(pdu);
        EXPECT_EQ(parsed.status, c.status) << parsed.text;
        EXPECT_EQ(describe_request_pdu(pdu), c.rendering);
        // The empty PDU has no first byte to index. For the others the function byte is reported
        // whatever the status, so that even an unsupported request can be answered with an
        // exception for its own function.
        if (!pdu.empty()) {
            EXPECT_EQ(parsed.function, pdu[0]);
        }
        // The exception code carries meaning only with this status, and the refusals in the table
        // are all for values, so 0x03 is the code expected.
        if (c.status == PS::Exception) {
            EXPECT_EQ(parsed.exception_code, 0x03);
        }
        // A decoded request goes on as the same request (the gateway's forwarding).
        if (c.status == PS::Ok) {
            // Rows with quantity 0 pass here too: encode_request_pdu writes "10 00 01 00 00 00"
            // back unchanged, although the builder for multiple writes would refuse an empty list.
            EXPECT_EQ(to_hex(encode_request_pdu(parsed.request)), to_hex(pdu));
        }
    }

    // The largest multiple writes are decoded; one register or coil more is refused.
    std::vector<uint8_t> regs = hex("10 00 00 00 7B F6");
    // The six bytes above are function, address, quantity 0x007B = 123 and byte count 0xF6 = 246.
    // resize keeps them and appends 246 data bytes, so length, byte count and quantity agree.
    regs.resize(6 + 246, 0x01);
    EXPECT_EQ(parse_request_pdu(regs).status, PS::Ok);
    EXPECT_EQ(parse_request_pdu(regs).request.registers.size(), 123u);
    std::vector<uint8_t> too_many = hex("10 00 00 00 7C F8");
    // Quantity 0x7C = 124 and byte count 0xF8 = 248 also match the length. Only the limit is
    // broken, which must give Exception and not Malformed.
    too_many.resize(6 + 248, 0x01);
    EXPECT_EQ(parse_request_pdu(too_many).status, PS::Exception);
    std::vector<uint8_t> coils = hex("0F 00 00 07 B0 F6");
    // 0x07B0 is 1968 coils, exactly 246 full bytes, so no padding bits are left over.
    coils.resize(6 + 246, 0xFF);
    EXPECT_EQ(parse_request_pdu(coils).request.coils.size(), 1968u);
    std::vector<uint8_t> too_many_coils = hex("0F 00 00 07 B1 F7");
    // 0x07B1 is 1969 coils: the extra coil opens a 247th byte, and the byte count 0xF7 says so. As
    // with the registers, the quantity is the one thing out of range.
    too_many_coils.resize(6 + 247, 0xFF);
    EXPECT_EQ(parse_request_pdu(too_many_coils).status, PS::Exception);
}

// Checks the response builders together with encode_response_pdu, including the panic on too much
// data.
TEST(ResponsePdu, Encoding) {
    struct Case {
        Response response;
        const char* pdu;
    };
    // Bits are packed as in requests: the last five of the 37 coils, 11011, become 1 + 2 + 8 + 16
    // = 0x1B, and a ninth bit opens a second byte. Acknowledgements of multiple writes carry the
    // quantity and no data. Exceptions set the top bit of the function, 0x03 to 0x83, and work for
    // functions outside the supported eight, such as 0x2B.
    const Case cases[] = {
        {make_registers_response(FC::ReadHoldingRegisters, {0x022B, 0x0000, 0x0064}), "03 06 02 2B 00 00 00 64"},
        {make_registers_response(FC::ReadInputRegisters, {0x000A}), "04 02 00 0A"},
        {make_registers_response(FC::ReadHoldingRegisters, {}), "03 00"},
        {make_bits_response(FC::ReadCoils, bits_of(coils_20_to_56)), "01 05 CD 6B B2 0E 1B"},
        {make_bits_response(FC::ReadDiscreteInputs, bits_of("101")), "02 01 05"},
        {make_bits_response(FC::ReadCoils, bits_of("00000000 1")), "01 02 00 01"},
        {make_write_ack(make_write_single_coil(0x00AC, true)), "05 00 AC FF 00"},
        {make_write_ack(make_write_single_register(1, 3)), "06 00 01 00 03"},
        {make_write_ack(must(make_write_multiple_coils(0x13, bits_of("1011001110")))), "0F 00 13 00 0A"},
        {make_write_ack(must(make_write_multiple_registers(100, {1, 2, 3}))), "10 00 64 00 03"},
        {make_exception_response(0x03, ExceptionCode::IllegalDataAddress), "83 02"},
        {make_exception_response(0x06, ExceptionCode::ServerDeviceBusy), "86 06"},
        {make_exception_response(0x2B, ExceptionCode::IllegalFunction), "AB 01"},
        {make_exception_response(0x90, 0x0A), "90 0A"},  // already flagged: not flagged twice
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(encode_response_pdu(c.response)), c.pdu);

    // 125 registers give 2 + 250 = 252 bytes. One more breaks the precondition, which is reported
    // by a tavik::Panic and not by a Result, so callers have to keep to the limit themselves.
    EXPECT_EQ(encode_response_pdu(make_registers_response(FC::ReadHoldingRegisters, std::vector<uint16_t>(125))).size(), 252u);
    EXPECT_THROW(encode_response_pdu(make_registers_response(FC::ReadHoldingRegisters, std::vector<uint16_t>(126))),
                 tavik::Panic);
}

// Covers parse_response_pdu from both sides: answers that must decode to an exact Response, and
// answers that must be refused with a particular error kind.
TEST(ResponsePdu, CheckedAgainstTheirRequest) {
    // The tables below hold pointers to these requests, so they are named constants that outlive
    // the tables, and one request can serve many rows.
    const Request read3 = must(make_read_request(FC::ReadHoldingRegisters, 0x6B, 3));
    const Request coils37 = must(make_read_request(FC::ReadCoils, 0x13, 37));
    const Request inputs3 = must(make_read_request(FC::ReadDiscreteInputs, 0, 3));
    const Request coil_on = make_write_single_coil(0xAC, true);
    const Request reg = make_write_single_register(1, 3);
    const Request coils10 = must(make_write_multiple_coils(0x13, bits_of("1011001110")));
    const Request regs2 = must(make_write_multiple_registers(1, {10, 258}));
    // The examples of the Modbus application protocol document.
    const Request coils19 = must(make_read_request(FC::ReadCoils, 0x13, 0x13));
    const Request inputs22 = must(make_read_request(FC::ReadDiscreteInputs, 0xC4, 0x16));
    const Request input9 = must(make_read_request(FC::ReadInputRegisters, 0x08, 1));

    struct Good {
        const Request* request;
        const char* pdu;
        Response expected;
    };
    // Response equality compares all fields, so the parser must also leave the fields its kind
    // does not use at their defaults. Function codes come back without the exception bit: "83 02"
    // decodes to function 0x03. In the row with 0xFD the low three bits are 1, 0, 1, and the five
    // set bits above them must not reach the result.
    const Good good[] = {
        {&read3, "03 06 02 2B 00 00 00 64", make_registers_response(FC::ReadHoldingRegisters, {0x022B, 0, 0x64})},
        {&read3, "83 02", make_exception_response(0x03, 0x02)},
        {&read3, "83 0B", make_exception_response(0x03, 0x0B)},
        {&coils37, "01 05 CD 6B B2 0E 1B", make_bits_response(FC::ReadCoils, bits_of(coils_20_to_56))},
        {&coils19, "01 03 CD 6B 05", make_bits_response(FC::ReadCoils, bits_of("1011001111010110101"))},
        {&inputs22, "02 03 AC DB 35",
         make_bits_response(FC::ReadDiscreteInputs, bits_of("0011010111011011101011"))},
        {&input9, "04 02 00 0A", make_registers_response(FC::ReadInputRegisters, {10})},
        {&inputs3, "02 01 FD", make_bits_response(FC::ReadDiscreteInputs, bits_of("101"))},  // padding ignored
        {&inputs3, "82 04", make_exception_response(0x02, 0x04)},
        {&coil_on, "05 00 AC FF 00", make_write_ack(coil_on)},
        {&reg, "06 00 01 00 03", make_write_ack(reg)},
        {&coils10, "0F 00 13 00 0A", make_write_ack(coils10)},
        {&regs2, "10 00 01 00 02", make_write_ack(regs2)},
        {&regs2, "90 04", make_exception_response(0x10, 0x04)},
    };
    for (const auto& c : good) {
        auto r = parse_response_pdu(*c.request, hex(c.pdu));
        // Must be an ASSERT: the next line dereferences the result, which holds no Response when
        // the answer was refused.
        ASSERT_TRUE(r.ok()) << c.pdu << ": " << r.error().text;
        EXPECT_EQ(*r, c.expected) << c.pdu;
    }

    struct Bad {
        const Request* request;
        const char* pdu;
        K kind;
    };
    // The kind depends on which rule fails. To a read of three registers, byte count 2 followed by
    // three bytes is Overlong. Byte count 3 followed by three bytes agrees with the length but is
    // no whole number of registers, so WrongByteCount. Byte count 2 followed by two bytes is sound
    // in itself but answers one register, so WrongCount. An exception must also belong to the
    // function asked: 0x83 is WrongFunction for a request with 0x04.
    const Bad bad[] = {
        {&read3, "", K::Truncated},
        {&read3, "03", K::Truncated},
        {&read3, "83", K::Truncated},
        {&read3, "83 02 00", K::Overlong},
        {&read3, "04 06 02 2B 00 00 00 64", K::WrongFunction},
        {&read3, "84 02", K::WrongFunction},
        {&read3, "03 06 02 2B 00 00", K::Truncated},
        {&read3, "03 02 00 01 00", K::Overlong},
        {&read3, "03 03 00 01 00", K::WrongByteCount},
        {&coils37, "01 05 CD 6B", K::Truncated},
        {&coils37, "03 05 CD 6B B2 0E 1B", K::WrongFunction},
        {&coil_on, "05 00 AD FF 00", K::WrongEcho},
        {&coil_on, "05 00 AC 00 00", K::WrongEcho},
        {&coil_on, "05 00 AC FF", K::Truncated},
        {&coil_on, "05 00 AC FF 00 00", K::Overlong},
        {&reg, "06 00 01 00 04", K::WrongEcho},
        {&reg, "10 00 01 00 01", K::WrongFunction},
        {&coils10, "0F 00 13 00 09", K::WrongEcho},
        {&regs2, "10 00 01 00 03", K::WrongEcho},
        {&regs2, "10 00 02 00 02", K::WrongEcho},
        {&regs2, "06 00 01 00 02", K::WrongFunction},
        {&input9, "03 02 00 0A", K::WrongFunction},
        {&input9, "83 02", K::WrongFunction},  // the exception of another function
        // Whole, well-formed answers with another number of values than asked.
        {&read3, "03 02 00 01", K::WrongCount},
        {&read3, "03 00", K::WrongCount},
        {&read3, "03 08 02 2B 00 00 00 64 00 00", K::WrongCount},
        {&coils37, "01 01 CD", K::WrongCount},
        {&coils37, "01 06 CD 6B B2 0E 1B 00", K::WrongCount},
        {&coils19, "01 02 CD 6B", K::WrongCount},
        {&inputs3, "02 00", K::WrongCount},
        {&inputs3, "02 02 FD 00", K::WrongCount},
    };
    for (const auto& c : bad) {
        auto r = parse_response_pdu(*c.request, hex(c.pdu));
        ASSERT_FALSE(r.ok()) << c.pdu;
        // The kind is what callers can branch on, so it is checked exactly; for the text it is
        // enough here that there is one.
        EXPECT_EQ(r.error().kind, c.kind) << c.pdu << ": " << r.error().text;
        EXPECT_FALSE(r.error().text.empty());
    }

    // An answer refused for its count is still told as it came.
    struct AsCame {
        const Request* request;
        const char* pdu;
        Response as_came;
        const char* text;
    };
    // Bits are counted in whole bytes here, since the quantity asked no longer tells where padding
    // starts. Two bytes give 16 bits for 3 asked, and the high bits of 0xFD, dropped from an
    // accepted answer, are kept.
    const AsCame as_came[] = {
        {&read3, "03 02 00 01", make_registers_response(FC::ReadHoldingRegisters, {1}),
         "Invalid response length: 1 registers for 3 asked"},
        {&read3, "03 00", make_registers_response(FC::ReadHoldingRegisters, {}),
         "Invalid response length: 0 registers for 3 asked"},
        {&coils37, "01 01 CD", make_bits_response(FC::ReadCoils, bits_of("10110011")),
         "Invalid response length: 8 bits for 37 asked"},
        {&inputs3, "02 02 FD 00", make_bits_response(FC::ReadDiscreteInputs, bits_of("1011111100000000")),
         "Invalid response length: 16 bits for 3 asked"},
    };
    for (const auto& c : as_came) {
        // A fresh Response for each row, so that nothing from the row before can pass for this
        // answer. Its default kind is Exception, so even the row with no registers fails if the
        // parser leaves it untouched.
        Response got;
        auto r = parse_response_pdu(*c.request, hex(c.pdu), &got);
        ASSERT_FALSE(r.ok()) << c.pdu;
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(got, c.as_came) << c.pdu;
    }

    // Reads take function, byte count and data: 2 + 3 * 2 = 8 for the registers, and 2 + 5 = 7 for
    // 37 coils, rounded up to whole bytes. A write answer is 5 bytes, whatever the quantity.
    EXPECT_EQ(expected_response_pdu_size(read3), 8u);
    EXPECT_EQ(expected_response_pdu_size(coils37), 7u);
    EXPECT_EQ(expected_response_pdu_size(regs2), 5u);
}

// Pins the exact names, because log details use them.
TEST(ModbusNames, FunctionsAndExceptions) {
    const std::pair<uint8_t, const char*> functions[] = {
        {0x01, "fc01"}, {0x02, "fc02"}, {0x03, "fc03"}, {0x04, "fc04"},
        {0x05, "fc05"}, {0x06, "fc06"}, {0x0F, "fc15"}, {0x10, "fc16"}};
    // The number in a function name is decimal, so 0x0F is "fc15" and 0x10 is "fc16".
    for (auto [code, name] : functions) {
        EXPECT_EQ(function_name(code), name);
        EXPECT_TRUE(is_supported_function(code));
    }
    // Being able to name a function is not supporting it: describe_request_pdu renders 0x11, 0x16
    // and 0x17 by name, yet they are refused here. So is 0x83, the exception form of a supported
    // code.
    for (uint8_t code : {0x00, 0x07, 0x11, 0x16, 0x17, 0x2B, 0x83}) EXPECT_FALSE(is_supported_function(code));
    EXPECT_EQ(read_function(RegisterType::Coil), FC::ReadCoils);
    EXPECT_EQ(read_function(RegisterType::DiscreteInput), FC::ReadDiscreteInputs);
    EXPECT_EQ(read_function(RegisterType::HoldingRegister), FC::ReadHoldingRegisters);
    EXPECT_EQ(read_function(RegisterType::InputRegister), FC::ReadInputRegisters);

    struct Case {
        uint8_t code;
        const char* name;
        const char* description;
    };
    // The last two rows are codes without an enumerator, among them 0x07, the gap between 0x06 and
    // 0x08. They still get a text, with the code as two hex digits, unlike the decimal function
    // names.
    const Case cases[] = {
        {0x01, "IllegalFunction", "Illegal function"},
        {0x02, "IllegalDataAddress", "Illegal data address"},
        {0x03, "IllegalDataValue", "Illegal data value"},
        {0x04, "ServerDeviceFailure", "Server device failure"},
        {0x05, "Acknowledge", "Acknowledge"},
        {0x06, "ServerDeviceBusy", "Server device busy"},
        {0x08, "MemoryParityError", "Memory parity error"},
        {0x0A, "GatewayPathUnavailable", "Gateway path unavailable"},
        {0x0B, "GatewayTargetDevice", "Gateway target device failed to respond"},
        {0x07, "Unknown(0x07)", "Unknown exception code 0x07"},
        {0xFF, "Unknown(0xFF)", "Unknown exception code 0xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exception_name(c.code), c.name);
        EXPECT_EQ(exception_description(c.code), c.description);
    }
}

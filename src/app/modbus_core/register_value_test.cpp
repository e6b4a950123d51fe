#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/panic.hpp"
#include "modbus_core/register_value.hpp"

using namespace tavik::modbus;
using Regs = std::vector<uint16_t>;
using BO = ByteOrder;

namespace {

struct OrderCase {
    DataType type;
    RegisterValue value;
    Regs big, little, word_swap, word_byte_swap;
};

// Each value with the registers that hold it under each order, worked out by hand.
const OrderCase order_cases[] = {
    {DataType::UInt8, uint8_t{0xAB}, {0x00AB}, {0xAB00}, {0x00AB}, {0xAB00}},
    {DataType::UInt16, uint16_t{0x1122}, {0x1122}, {0x2211}, {0x1122}, {0x2211}},
    {DataType::UInt32, uint32_t{0x11223344}, {0x1122, 0x3344}, {0x4433, 0x2211}, {0x3344, 0x1122}, {0x4433, 0x2211}},
    {DataType::UInt64, uint64_t{0x1122334455667788},
     {0x1122, 0x3344, 0x5566, 0x7788}, {0x8877, 0x6655, 0x4433, 0x2211},
     {0x3344, 0x1122, 0x7788, 0x5566}, {0x4433, 0x2211, 0x8877, 0x6655}},
    {DataType::Float, 1.5f, {0x3FC0, 0x0000}, {0x0000, 0xC03F}, {0x0000, 0x3FC0}, {0x0000, 0xC03F}},
    {DataType::Int8, int8_t{-2}, {0x00FE}, {0xFE00}, {0x00FE}, {0xFE00}},
    {DataType::Int16, int16_t{-2}, {0xFFFE}, {0xFEFF}, {0xFFFE}, {0xFEFF}},
    {DataType::Int32, int32_t{-2}, {0xFFFF, 0xFFFE}, {0xFEFF, 0xFFFF}, {0xFFFE, 0xFFFF}, {0xFEFF, 0xFFFF}},
    {DataType::Int64, int64_t{-0x1122334455667788},
     // two's complement 0xEEDDCCBBAA998878
     {0xEEDD, 0xCCBB, 0xAA99, 0x8878}, {0x7888, 0x99AA, 0xBBCC, 0xDDEE},
     {0xCCBB, 0xEEDD, 0x8878, 0xAA99}, {0xBBCC, 0xDDEE, 0x7888, 0x99AA}},
};

}  // namespace

TEST(RegisterValue, EveryOrderBothWays) {
    for (const auto& c : order_cases) {
        const std::pair<BO, const Regs*> orders[] = {
            {BO::BigEndian, &c.big}, {BO::LittleEndian, &c.little},
            {BO::WordSwap, &c.word_swap}, {BO::WordByteSwap, &c.word_byte_swap}};
        for (auto [order, regs] : orders) {
            SCOPED_TRACE(std::string(spelling(c.type)) + " " + std::string(spelling(order)));
            EXPECT_EQ(encode_register_value(c.value, order), *regs);
            EXPECT_EQ(decode_register_value(*regs, order, c.type), c.value);
            EXPECT_EQ(regs->size(), register_word_count(c.type));
        }
    }
}

TEST(RegisterValue, DecodingEdgeCases) {
    // 8-bit values take one byte and ignore the other.
    EXPECT_EQ(decode_register_value(Regs{0x1234}, BO::LittleEndian, DataType::UInt8), RegisterValue{uint8_t{0x12}});
    EXPECT_EQ(decode_register_value(Regs{0x1234}, BO::WordByteSwap, DataType::UInt8), RegisterValue{uint8_t{0x12}});
    EXPECT_EQ(decode_register_value(Regs{0x1234}, BO::BigEndian, DataType::UInt8), RegisterValue{uint8_t{0x34}});
    EXPECT_EQ(decode_register_value(Regs{0x1234}, BO::WordSwap, DataType::UInt8), RegisterValue{uint8_t{0x34}});
    EXPECT_EQ(decode_register_value(Regs{0x00FF}, BO::BigEndian, DataType::Int8), RegisterValue{int8_t{-1}});
    EXPECT_EQ(decode_register_value(Regs{0x7F80}, BO::BigEndian, DataType::Int8), RegisterValue{int8_t{-128}});

    // bool: any non-zero register, whatever the order.
    for (BO order : {BO::BigEndian, BO::LittleEndian, BO::WordSwap, BO::WordByteSwap}) {
        EXPECT_EQ(decode_register_value(Regs{0x0100}, order, DataType::Bool), RegisterValue{true});
        EXPECT_EQ(decode_register_value(Regs{0x0000}, order, DataType::Bool), RegisterValue{false});
        // hex: registers unchanged both ways.
        EXPECT_EQ(decode_register_value(Regs{0x0001, 0xBEEF}, order, DataType::Hex), (RegisterValue{Registers{{0x0001, 0xBEEF}}}));
        EXPECT_EQ(encode_register_value(Registers{{0x0001, 0xBEEF}}, order), (Regs{0x0001, 0xBEEF}));
    }
    EXPECT_EQ(encode_register_value(true, BO::LittleEndian), Regs{1});
    EXPECT_EQ(encode_register_value(false, BO::BigEndian), Regs{0});
    EXPECT_EQ(encode_register_value(Bits{{true, false}}, BO::BigEndian), Regs{});

    // Extra registers beyond the width are not looked at.
    EXPECT_EQ(decode_register_value(Regs{0x1122, 0x3344, 0x5566}, BO::BigEndian, DataType::UInt32),
              RegisterValue{uint32_t{0x11223344}});
    // Too few registers is a caller's broken promise.
    EXPECT_THROW(decode_register_value(Regs{0x1122}, BO::BigEndian, DataType::UInt32), tavik::Panic);
    EXPECT_THROW(decode_register_value(Regs{}, BO::BigEndian, DataType::Bool), tavik::Panic);
    EXPECT_EQ(decode_register_value(Regs{}, BO::BigEndian, DataType::Hex), RegisterValue{Registers{}});
}

TEST(RegisterValue, BitsFromBitTables) {
    const std::vector<bool> on_off_on{true, false, true};
    EXPECT_EQ(decode_bit_value(on_off_on, DataType::Bool), RegisterValue{true});
    EXPECT_EQ(decode_bit_value({false}, DataType::Bool), RegisterValue{false});
    auto hex = decode_bit_value(on_off_on, DataType::Hex);
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(register_value_to_json(*hex), "101");
    for (DataType t : {DataType::UInt8, DataType::UInt16, DataType::Int32, DataType::Float, DataType::UInt64})
        EXPECT_FALSE(decode_bit_value(on_off_on, t).has_value()) << spelling(t);
}

TEST(RegisterValue, EqualityFollowsAlternativeAndIeee) {
    EXPECT_NE(RegisterValue{uint16_t{5}}, RegisterValue{int16_t{5}});
    EXPECT_NE(RegisterValue{uint8_t{1}}, RegisterValue{true});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(RegisterValue{nan}, RegisterValue{nan});
    EXPECT_EQ(RegisterValue{0.0f}, RegisterValue{-0.0f});
    EXPECT_NE((RegisterValue{Registers{{1, 2}}}), (RegisterValue{Registers{{1}}}));
    EXPECT_NE((RegisterValue{Bits{{true}}}), (RegisterValue{Bits{{true, false}}}));
    EXPECT_EQ((RegisterValue{Bits{{true, false}}}), (RegisterValue{Bits{{true, false}}}));
}

TEST(RegisterValue, JsonForm) {
    struct Case {
        RegisterValue value;
        const char* json;
    };
    const Case cases[] = {
        {true, "true"},
        {uint8_t{255}, "255"},
        {uint64_t{18446744073709551615u}, "18446744073709551615"},
        {int8_t{-128}, "-128"},
        {int64_t{std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
        {int32_t{7}, "7"},
        {1.5f, "1.5"},
        {Registers{{0x00AB, 0x1F20}}, "\"00AB1F20\""},
        {Registers{{0x0001, 0xBEEF}}, "\"0001BEEF\""},
        {Registers{}, "\"\""},
        {Bits{{true, false, true}}, "\"101\""},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(register_value_to_json(c.value).dump(), c.json);

    // Single-precision 0.1 widened exactly.
    auto tenth = decode_register_value(Regs{0x3DCC, 0xCCCD}, BO::BigEndian, DataType::Float);
    EXPECT_EQ(register_value_to_json(tenth).dump(), "0.10000000149011612");
    // A NaN pattern in registers.
    auto nan = decode_register_value(Regs{0x7FC0, 0x0000}, BO::BigEndian, DataType::Float);
    EXPECT_TRUE(register_value_to_json(nan).is_null());
    // Non-negative signed values are unsigned JSON numbers, as the model holds them.
    EXPECT_TRUE(register_value_to_json(int16_t{5}).is_number_unsigned());
    EXPECT_TRUE(register_value_to_json(int16_t{-5}).is_number_integer());
    EXPECT_FALSE(register_value_to_json(int16_t{-5}).is_number_unsigned());
}

TEST(RegisterValue, AsNumberForScaling) {
    EXPECT_EQ(register_value_to_double(true), 1.0);
    EXPECT_EQ(register_value_to_double(int16_t{-3}), -3.0);
    EXPECT_EQ(register_value_to_double(uint64_t{1} << 53), 9007199254740992.0);
    EXPECT_EQ(register_value_to_double(0.1f), static_cast<double>(0.1f));
    EXPECT_FALSE(register_value_to_double(Registers{{1}}).has_value());
    EXPECT_FALSE(register_value_to_double(Bits{{true}}).has_value());
}

TEST(RegisterValue, NamesAndCounts) {
    const std::pair<DataType, const char*> names[] = {
        {DataType::Bool, "Bool"},   {DataType::UInt8, "UInt8"}, {DataType::UInt16, "UInt16"},
        {DataType::UInt32, "UInt32"}, {DataType::UInt64, "UInt64"}, {DataType::Int8, "Int8"},
        {DataType::Int16, "Int16"}, {DataType::Int32, "Int32"}, {DataType::Int64, "Int64"},
        {DataType::Float, "Float"}, {DataType::Hex, "Hex"}};
    for (auto [t, name] : names) EXPECT_EQ(display_name(t), name);

    EXPECT_EQ(register_word_count(DataType::Hex), 1);
    EXPECT_EQ(register_word_count(DataType::Hex, 123), 123);
    EXPECT_EQ(register_word_count(DataType::Hex, 0), 0);
    EXPECT_EQ(register_word_count(DataType::UInt32, 7), 2);  // count only matters for hex
    EXPECT_EQ(register_word_count(DataType::Int64), 4);
    EXPECT_EQ(register_word_count(DataType::Int8), 1);

    EXPECT_TRUE(is_bit_table(RegisterType::Coil));
    EXPECT_TRUE(is_bit_table(RegisterType::DiscreteInput));
    EXPECT_FALSE(is_bit_table(RegisterType::HoldingRegister));
    EXPECT_FALSE(is_bit_table(RegisterType::InputRegister));

    EXPECT_EQ(register_type_from_spelling("holdingRegister"), RegisterType::HoldingRegister);
    EXPECT_EQ(byte_order_from_spelling("wordByteSwap"), ByteOrder::WordByteSwap);
    EXPECT_EQ(data_type_from_spelling("float"), DataType::Float);
    for (const char* bad : {"HoldingRegister", "holding_register", "holdingregister", " coil", ""})
        EXPECT_FALSE(register_type_from_spelling(bad).has_value()) << bad;
    for (const char* bad : {"big_endian", "BigEndian", "UInt16"}) {
        EXPECT_FALSE(byte_order_from_spelling(bad).has_value()) << bad;
        EXPECT_FALSE(data_type_from_spelling(bad).has_value()) << bad;
    }
    for (std::size_t i = 0; i < data_type_spellings.size(); ++i)
        EXPECT_EQ(spelling(static_cast<DataType>(i)), data_type_spellings[i]);
}

#pragma once
// Typed values carried in Modbus registers and bits: the three enumerations of
// every Modbus settings record, how many registers a data type takes, and the
// conversion between registers and one typed value under four byte and word
// orders. Pure functions, no state.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::modbus {

// The Modbus data table a definition addresses.
enum class RegisterType : uint8_t { DiscreteInput, Coil, InputRegister, HoldingRegister };

// How a value's bytes sit in consecutive registers. With the value's bytes
// written A (most significant) .. D or H, and registers listed in address order:
//
//   width   BigEndian            LittleEndian         WordSwap             WordByteSwap
//   8-bit   [00 A]               [A 00]               [00 A]               [A 00]
//   16-bit  [AB]                 [BA]                 [AB]                 [BA]
//   32-bit  [AB CD]   (abcd)     [DC BA]   (dcba)     [CD AB]   (cdab)     [DC BA]   (dcba)
//   64-bit  [AB CD EF GH]        [HG FE DC BA]        [CD AB GH EF]        [DC BA HG FE]
//
// So for 32-bit values LittleEndian and WordByteSwap are the same arrangement,
// and for 64-bit values the word orders swap the words within each 32-bit half
// and keep the halves in order.
enum class ByteOrder : uint8_t { BigEndian, LittleEndian, WordSwap, WordByteSwap };

enum class DataType : uint8_t { Bool, UInt8, UInt16, UInt32, UInt64, Int8, Int16, Int32, Int64, Float, Hex };

// JSON spellings, exact and case-sensitive, in declaration order.
inline constexpr std::array<std::string_view, 4> register_type_spellings{
    "discreteInput", "coil", "inputRegister", "holdingRegister"};
inline constexpr std::array<std::string_view, 4> byte_order_spellings{
    "bigEndian", "littleEndian", "wordSwap", "wordByteSwap"};
inline constexpr std::array<std::string_view, 11> data_type_spellings{
    "bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "float", "hex"};

std::string_view spelling(RegisterType type);
std::string_view spelling(ByteOrder order);
std::string_view spelling(DataType type);
std::optional<RegisterType> register_type_from_spelling(std::string_view text);
std::optional<ByteOrder> byte_order_from_spelling(std::string_view text);
std::optional<DataType> data_type_from_spelling(std::string_view text);

// The name log details print for a data type: "Bool", "UInt16", "Float", "Hex" ...
std::string_view display_name(DataType type);

// Coils and discrete inputs are addressed in bits, the register tables in words.
bool is_bit_table(RegisterType type);

// Registers (or, for bit tables, bits) a definition occupies: 1, 2 or 4 by width,
// and for "hex" the definition's count, 1 when absent.
uint16_t register_word_count(DataType type, std::optional<uint16_t> count = std::nullopt);

// The "hex" block of a word table, registers in address order.
struct Registers {
    std::vector<uint16_t> words;
    friend bool operator==(const Registers&, const Registers&) = default;
};
// The "hex" block of a bit table, bits in address order.
struct Bits {
    std::vector<bool> bits;
    friend bool operator==(const Bits&, const Bits&) = default;
};

// One decoded value. Equality is by alternative and content; floats compare
// with IEEE equality, so a NaN equals nothing.
using RegisterValue = std::variant<bool, uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t,
                                   int32_t, int64_t, float, Registers, Bits>;

// Decodes registers read from a word table. The caller guarantees at least
// register_word_count(type) registers ("hex" takes them all); fewer is a panic.
RegisterValue decode_register_value(std::span<const uint16_t> registers, ByteOrder order, DataType type);

// Decodes bits read from a bit table: "bool" gives the first bit (at least one is
// guaranteed by the caller), "hex" all bits; every other type is unsupported (nothing).
std::optional<RegisterValue> decode_bit_value(const std::vector<bool>& bits, DataType type);

// The inverse of decoding; fixed-width types give exactly their word count.
// A bool gives one register 0 or 1, Registers are returned unchanged, Bits give
// nothing. No range check: callers build the value from what fits.
std::vector<uint16_t> encode_register_value(const RegisterValue& value, ByteOrder order);

// The published JSON form: booleans, integers as JSON integers, floats widened
// exactly to double (NaN and infinities give null), Registers as 4 upper-case hex
// digits each ("00AB1F20"), Bits as a text of '1' and '0' ("101").
nlohmann::json register_value_to_json(const RegisterValue& value);
// The value as a number for scaling (booleans 0 or 1); nothing for blocks.
std::optional<double> register_value_to_double(const RegisterValue& value);

std::string registers_to_hex(std::span<const uint16_t> registers);
std::string bits_to_text(const std::vector<bool>& bits);

}  // namespace tavik::modbus

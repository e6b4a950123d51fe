#include "modbus_core/register_value.hpp"

#include <bit>
#include <cmath>

#include "common/panic.hpp"
#include "foundation/hex.hpp"

namespace tavik::modbus {

namespace {

template <class E, std::size_t N>
std::optional<E> from_spelling(const std::array<std::string_view, N>& spellings, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (spellings[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

constexpr uint16_t swap_bytes(uint16_t r) { return static_cast<uint16_t>((r << 8) | (r >> 8)); }

// For a value of `words` 16-bit quarters q0 (most significant) .. q(words-1):
// q_k sits in register placement[k], byte-swapped when the order swaps bytes.
struct Layout {
    std::array<uint8_t, 4> placement;
    bool swapped;
};

Layout layout(ByteOrder order, unsigned words) {
    const bool swapped = order == ByteOrder::LittleEndian || order == ByteOrder::WordByteSwap;
    if (words == 1) return {{0, 0, 0, 0}, swapped};
    if (words == 2) {
        if (order == ByteOrder::BigEndian) return {{0, 1, 0, 0}, false};
        return {{1, 0, 0, 0}, swapped};
    }
    switch (order) {
        case ByteOrder::BigEndian: return {{0, 1, 2, 3}, false};
        case ByteOrder::LittleEndian: return {{3, 2, 1, 0}, true};
        case ByteOrder::WordSwap: return {{1, 0, 3, 2}, false};
        case ByteOrder::WordByteSwap: return {{1, 0, 3, 2}, true};
    }
    return {{0, 1, 2, 3}, false};
}

uint64_t gather(std::span<const uint16_t> regs, ByteOrder order, unsigned words) {
    const Layout l = layout(order, words);
    uint64_t v = 0;
    for (unsigned k = 0; k < words; ++k) {
        uint16_t r = regs[l.placement[k]];
        v = (v << 16) | (l.swapped ? swap_bytes(r) : r);
    }
    return v;
}

std::vector<uint16_t> scatter(uint64_t v, ByteOrder order, unsigned words) {
    const Layout l = layout(order, words);
    std::vector<uint16_t> regs(words);
    for (unsigned k = 0; k < words; ++k) {
        auto q = static_cast<uint16_t>(v >> (16 * (words - 1 - k)));
        regs[l.placement[k]] = l.swapped ? swap_bytes(q) : q;
    }
    return regs;
}

uint8_t byte_of(uint16_t r, ByteOrder order) {
    const bool high = order == ByteOrder::LittleEndian || order == ByteOrder::WordByteSwap;
    return static_cast<uint8_t>(high ? r >> 8 : r & 0xFF);
}

uint16_t register_of(uint8_t b, ByteOrder order) {
    const bool high = order == ByteOrder::LittleEndian || order == ByteOrder::WordByteSwap;
    return high ? static_cast<uint16_t>(b << 8) : b;
}

}  // namespace

std::string_view spelling(RegisterType type) { return register_type_spellings[static_cast<std::size_t>(type)]; }
std::string_view spelling(ByteOrder order) { return byte_order_spellings[static_cast<std::size_t>(order)]; }
std::string_view spelling(DataType type) { return data_type_spellings[static_cast<std::size_t>(type)]; }

std::optional<RegisterType> register_type_from_spelling(std::string_view text) {
    return from_spelling<RegisterType>(register_type_spellings, text);
}
std::optional<ByteOrder> byte_order_from_spelling(std::string_view text) {
    return from_spelling<ByteOrder>(byte_order_spellings, text);
}
std::optional<DataType> data_type_from_spelling(std::string_view text) {
    return from_spelling<DataType>(data_type_spellings, text);
}

std::string_view display_name(DataType type) {
    static constexpr std::array<std::string_view, 11> names{
        "Bool", "UInt8", "UInt16", "UInt32", "UInt64", "Int8", "Int16", "Int32", "Int64", "Float", "Hex"};
    return names[static_cast<std::size_t>(type)];
}

bool is_bit_table(RegisterType type) { return type == RegisterType::DiscreteInput || type == RegisterType::Coil; }

uint16_t register_word_count(DataType type, std::optional<uint16_t> count) {
    switch (type) {
        case DataType::UInt32:
        case DataType::Int32:
        case DataType::Float: return 2;
        case DataType::UInt64:
        case DataType::Int64: return 4;
        case DataType::Hex: return count.value_or(1);
        default: return 1;
    }
}

RegisterValue decode_register_value(std::span<const uint16_t> regs, ByteOrder order, DataType type) {
    if (type == DataType::Hex) return Registers{{regs.begin(), regs.end()}};
    const unsigned words = register_word_count(type);
    if (regs.size() < words) {
        panic("decode_register_value: " + std::to_string(regs.size()) + " registers for a " +
              std::string(spelling(type)) + " value");
    }
    switch (type) {
        case DataType::Bool: return regs[0] != 0;
        case DataType::UInt8: return byte_of(regs[0], order);
        case DataType::Int8: return static_cast<int8_t>(byte_of(regs[0], order));
        case DataType::UInt16: return static_cast<uint16_t>(gather(regs, order, 1));
        case DataType::Int16: return static_cast<int16_t>(gather(regs, order, 1));
        case DataType::UInt32: return static_cast<uint32_t>(gather(regs, order, 2));
        case DataType::Int32: return static_cast<int32_t>(gather(regs, order, 2));
        case DataType::Float: return std::bit_cast<float>(static_cast<uint32_t>(gather(regs, order, 2)));
        case DataType::UInt64: return gather(regs, order, 4);
        case DataType::Int64: return static_cast<int64_t>(gather(regs, order, 4));
        case DataType::Hex: break;
    }
    return Registers{};
}

std::optional<RegisterValue> decode_bit_value(const std::vector<bool>& bits, DataType type) {
    if (type == DataType::Hex) return Bits{bits};
    if (type != DataType::Bool) return std::nullopt;
    if (bits.empty()) panic("decode_bit_value: no bit for a bool value");
    return RegisterValue{static_cast<bool>(bits[0])};
}

std::vector<uint16_t> encode_register_value(const RegisterValue& value, ByteOrder order) {
    struct Visitor {
        ByteOrder order;
        std::vector<uint16_t> operator()(bool v) const { return {static_cast<uint16_t>(v ? 1 : 0)}; }
        std::vector<uint16_t> operator()(uint8_t v) const { return {register_of(v, order)}; }
        std::vector<uint16_t> operator()(int8_t v) const { return {register_of(static_cast<uint8_t>(v), order)}; }
        std::vector<uint16_t> operator()(uint16_t v) const { return scatter(v, order, 1); }
        std::vector<uint16_t> operator()(int16_t v) const { return scatter(static_cast<uint16_t>(v), order, 1); }
        std::vector<uint16_t> operator()(uint32_t v) const { return scatter(v, order, 2); }
        std::vector<uint16_t> operator()(int32_t v) const { return scatter(static_cast<uint32_t>(v), order, 2); }
        std::vector<uint16_t> operator()(float v) const { return scatter(std::bit_cast<uint32_t>(v), order, 2); }
        std::vector<uint16_t> operator()(uint64_t v) const { return scatter(v, order, 4); }
        std::vector<uint16_t> operator()(int64_t v) const { return scatter(static_cast<uint64_t>(v), order, 4); }
        std::vector<uint16_t> operator()(const Registers& v) const { return v.words; }
        std::vector<uint16_t> operator()(const Bits&) const { return {}; }
    };
    return std::visit(Visitor{order}, value);
}

std::string registers_to_hex(std::span<const uint16_t> registers) {
    std::string out;
    out.reserve(registers.size() * 4);
    for (uint16_t r : registers) {
        hex_append(out, static_cast<uint8_t>(r >> 8));
        hex_append(out, static_cast<uint8_t>(r & 0xFF));
    }
    return out;
}

std::string bits_to_text(const std::vector<bool>& bits) {
    std::string out;
    out.reserve(bits.size());
    for (bool b : bits) out.push_back(b ? '1' : '0');
    return out;
}

nlohmann::json register_value_to_json(const RegisterValue& value) {
    struct Visitor {
        nlohmann::json operator()(bool v) const { return v; }
        nlohmann::json operator()(uint8_t v) const { return static_cast<uint64_t>(v); }
        nlohmann::json operator()(uint16_t v) const { return static_cast<uint64_t>(v); }
        nlohmann::json operator()(uint32_t v) const { return static_cast<uint64_t>(v); }
        nlohmann::json operator()(uint64_t v) const { return v; }
        // Non-negative signed values are held as unsigned, as the model holds every
        // number that fits: 5 decoded from an int16 equals 5 decoded from a uint16.
        nlohmann::json operator()(int8_t v) const { return signed_json(v); }
        nlohmann::json operator()(int16_t v) const { return signed_json(v); }
        nlohmann::json operator()(int32_t v) const { return signed_json(v); }
        nlohmann::json operator()(int64_t v) const { return signed_json(v); }
        nlohmann::json operator()(float v) const {
            if (!std::isfinite(v)) return nullptr;
            return static_cast<double>(v);
        }
        nlohmann::json operator()(const Registers& v) const { return registers_to_hex(v.words); }
        nlohmann::json operator()(const Bits& v) const { return bits_to_text(v.bits); }
        static nlohmann::json signed_json(int64_t v) {
            if (v >= 0) return static_cast<uint64_t>(v);
            return v;
        }
    };
    return std::visit(Visitor{}, value);
}

std::optional<double> register_value_to_double(const RegisterValue& value) {
    return std::visit(
        [](const auto& v) -> std::optional<double> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Registers> || std::is_same_v<T, Bits>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? 1.0 : 0.0;
            } else {
                return static_cast<double>(v);
            }
        },
        value);
}

}  // namespace tavik::modbus

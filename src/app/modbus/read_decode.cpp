#include "modbus/read_decode.hpp"

namespace tavik::modbus {

Result<RegisterValue, ReadDecodeError> decode_read_response(const Response& response,
                                                            const ModbusDefinitionRegisterConf& def) {
    const uint16_t expected = register_word_count(def.data_type, def.count);
    if (is_bit_table(def.register_type)) {
        if (response.bits.size() != expected)
            return Err{ReadDecodeError{ReadDecodeError::Kind::WrongLength, expected, response.bits.size()}};
        auto v = decode_bit_value(response.bits, def.data_type);
        if (!v) return Err{ReadDecodeError{ReadDecodeError::Kind::UnsupportedType, expected, response.bits.size()}};
        return std::move(*v);
    }
    if (response.registers.size() != expected)
        return Err{ReadDecodeError{ReadDecodeError::Kind::WrongLength, expected, response.registers.size()}};
    return decode_register_value(response.registers, def.byte_order, def.data_type);
}

}  // namespace tavik::modbus

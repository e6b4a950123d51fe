#include "modbus/read_decode.hpp"

namespace tavik::modbus {

Result<RegisterValue, ReadDecodeError> decode_read_response(const Response& response,
                                                            const ModbusDefinitionRegisterConf& def) {
    if (is_bit_table(def.register_type)) {
        auto v = decode_bit_value(response.bits, def.data_type);
        if (!v) return Err{ReadDecodeError{ReadDecodeError::Kind::UnsupportedType}};
        return std::move(*v);
    }
    return decode_register_value(response.registers, def.byte_order, def.data_type);
}

}  // namespace tavik::modbus

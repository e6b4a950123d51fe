#pragma once
// The answer to a register read turned into the register's value (pure: no
// model, no log, no I/O). The bus thread's binding (modbus/runtime.hpp)
// publishes the value or reports the verdict.
#include <cstdint>
#include <variant>

#include "common/result.hpp"
#include "modbus/settings.hpp"
#include "modbus_core/pdu.hpp"
#include "modbus_core/register_value.hpp"

namespace tavik::modbus {

struct ReadDecodeError {
    enum class Kind : uint8_t {
        WrongLength,      // not the number of bits or registers the definition reads
        UnsupportedType,  // a data type that a coil or discrete input cannot hold
    };
    Kind kind = Kind::WrongLength;
    uint16_t expected = 0;
    std::size_t got = 0;
};

Result<RegisterValue, ReadDecodeError> decode_read_response(const Response& response,
                                                            const ModbusDefinitionRegisterConf& def);

}  // namespace tavik::modbus

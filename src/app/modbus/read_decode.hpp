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

// The only way a checked answer fails to decode: a data type that a coil or
// discrete input cannot hold.
struct ReadDecodeError {
    enum class Kind : uint8_t {
        UnsupportedType,
    };
    Kind kind = Kind::UnsupportedType;
};

// Precondition: the answer holds the register_word_count values of the
// definition, as the read asked for them and as parse_response_pdu checks
// every answer (the decoders panic on fewer).
Result<RegisterValue, ReadDecodeError> decode_read_response(const Response& response,
                                                            const ModbusDefinitionRegisterConf& def);

}  // namespace tavik::modbus

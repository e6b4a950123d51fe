#pragma once
// What the server answers to one decoded request PDU. Reads come from the
// register image; writes go into the image and then, without its lock, into
// the model through `ModelWriter`.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "modbus_core/pdu.hpp"
#include "modbus_tcp_server/register_image.hpp"

namespace tavik::modbus {

// Performs one model write for a client write; gives 0, or the exception code
// the client gets when the write is refused or fails.
using ModelWriter = std::function<uint8_t(const PendingWrite&)>;

// The program's writer: store_set with origin System and the mapping's force
// flag, waiting for callbacks; paths under "/persist" go through the persist
// write guard. A refusal of the guard gives 0x03, any other failure 0x04
// (logged).
uint8_t model_write(const PendingWrite& write);

// The answer, or nothing when the PDU cannot be decoded (the caller logs
// `error` as "Client request processing failed" and closes the connection).
struct ServerAnswer {
    std::optional<Response> response;
    std::string error;
};
ServerAnswer tcp_server_answer(ModbusServerState& state, std::span<const uint8_t> pdu, const ModelWriter& writer);

}  // namespace tavik::modbus

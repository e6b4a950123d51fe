/*
 * Turns one request PDU into the response to send, or into an error text when the PDU cannot be
 * parsed. Reads copy registers out of the image under its lock. Writes run in two phases: the
 * image is checked and changed under the lock, then the resulting model writes go through the
 * given writer with the lock released. model_write is a writer that applies them to the store and
 * translates failures into Modbus exception codes.
 */
#include "modbus_tcp_server/request_handler.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <statra/store.hpp>

#include "common/console.hpp"
#include "loggers/logger.hpp"
#include "persist/persist.hpp"

namespace tavik::modbus {
namespace {

bool under_persist(std::string_view path) {
    // The slash keeps siblings out: "/persist/x" matches, "/persistent" does not.
    return path == "/persist" || path.starts_with("/persist/");
}

Response write_registers(ModbusServerState& state, const Request& request, const ModelWriter& writer) {
    RegisterWriteOutcome outcome;
    {
        // The inner block frees the lock before any writer call. A model write can lead to
        // tcp_server_model_event, which locks the same mutex, so holding it here could deadlock.
        std::lock_guard lock(state.mutex);
        outcome = tcp_server_write_registers(state, request.address, request.registers);
    }
    if (outcome.exception_code != 0) return make_exception_response(static_cast<uint8_t>(request.function), outcome.exception_code);
    uint8_t code = 0;
    for (const auto& w : outcome.writes) {
        // Every pending write is tried even after one has failed, and the first non-zero code is
        // the one reported: results 0, 3, 4 answer with 3. The image was changed before this loop,
        // so a code here affects only the answer.
        uint8_t c = writer(w);
        if (code == 0) code = c;
    }
    if (code != 0) return make_exception_response(static_cast<uint8_t>(request.function), code);
    return make_write_ack(request);
}

}  // namespace

uint8_t model_write(const PendingWrite& write) {
    const auto origin = statra::ChangeOrigin::system();
    if (under_persist(write.path)) {
        auto r = persist_guarded_set(write.path, write.value, write.force, origin, true);
        if (r) return 0;
        modbus_server_log("Model write for client write failed",
                          fmt::format("path={} err={}", write.path, r.error().message));
        // A failure of the model itself is the device's problem, 0x04; other kinds mean the value
        // was refused, 0x03.
        return r.error().kind == GuardedSetError::Kind::Model ? static_cast<uint8_t>(ExceptionCode::ServerDeviceFailure)
                                                              : static_cast<uint8_t>(ExceptionCode::IllegalDataValue);
    }
    auto st = statra::store_set(write.path, write.value, write.force, origin);
    if (st) return 0;
    modbus_server_log("Model write for client write failed", fmt::format("path={} err={}", write.path, st.error()));
    return static_cast<uint8_t>(ExceptionCode::ServerDeviceFailure);
}

ServerAnswer tcp_server_answer(ModbusServerState& state, std::span<const uint8_t> pdu, const ModelWriter& writer) {
    RequestParse parsed = parse_request_pdu(pdu);
    switch (parsed.status) {
        case RequestParse::Status::Malformed:
            // Without a response the caller has nothing to send, so the parser's text goes back as
            // the error.
            return {std::nullopt, parsed.text};
        case RequestParse::Status::Exception:
            // The parser has already chosen the code, for example 0x03 for a read of 126
            // registers, and the image is not consulted.
            return {make_exception_response(parsed.function, parsed.exception_code), {}};
        case RequestParse::Status::Unsupported:
            modbus_server_log("Unsupported Modbus function code from client",
                              fmt::format("req={}", describe_request_pdu(pdu)));
            return {make_exception_response(parsed.function, ExceptionCode::IllegalFunction), {}};
        case RequestParse::Status::Ok:
            break;
    }
    const Request& req = parsed.request;
    switch (req.function) {
        case FunctionCode::ReadInputRegisters:
        case FunctionCode::ReadHoldingRegisters: {
            // Both read functions share this branch and differ only in the table they use and in
            // the function code of the response.
            bool input = req.function == FunctionCode::ReadInputRegisters;
            console_out(fmt::format("[modbus-tcp-server] req {} {}:{}\n", input ? "in" : "ho", req.address, req.quantity));
            RegisterReadOutcome out;
            {
                // Held just while the values are copied; the response is built from that copy, so
                // a slow client cannot hold up model changes.
                std::lock_guard lock(state.mutex);
                out = tcp_server_read_registers(input ? state.input : state.holding, req.address, req.quantity);
            }
            if (out.exception_code != 0) return {make_exception_response(parsed.function, out.exception_code), {}};
            return {make_registers_response(req.function, std::move(out.values)), {}};
        }
        case FunctionCode::WriteSingleRegister:
            // Relies on the parser giving a single write its one register; at(0) would throw on an
            // empty list.
            console_out(fmt::format("[modbus-tcp-server] wr ho {}:{}\n", req.address, req.registers.at(0)));
            return {write_registers(state, req, writer), {}};
        case FunctionCode::WriteMultipleRegisters:
            console_out(fmt::format("[modbus-tcp-server] wr hos {}:[{}]\n", req.address, fmt::join(req.registers, ", ")));
            return {write_registers(state, req, writer), {}};
        // Catches functions that the parser can decode but this server does not serve. The answer
        // is the same exception 0x01 as for unknown ones, and the log describes the decoded
        // request instead of the raw bytes.
        default:
            modbus_server_log("Unsupported Modbus function code from client",
                              fmt::format("req={}", describe_request(req)));
            return {make_exception_response(parsed.function, ExceptionCode::IllegalFunction), {}};
    }
}

}  // namespace tavik::modbus

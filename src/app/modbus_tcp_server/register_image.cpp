/*
 * Keeps two address-keyed register tables in step with values that live under model paths.
 * build_server_state must run first: it creates cells without values and records one mapping per
 * path. After that, model changes are encoded into the cells, client reads copy cells out, and
 * client writes store raw words and turn each complete mapping back into a model value. Only
 * tcp_server_model_event takes the state's mutex itself; the read and write functions expect the
 * caller to hold it.
 */
#include "modbus_tcp_server/register_image.hpp"

#include <set>

#include <fmt/format.h>

#include "loggers/logger.hpp"
#include "modbus_core/pdu.hpp"
#include "modbus_tcp_server/value_convert.hpp"

namespace tavik::modbus {
namespace {

RegisterTable& table_of(ModbusServerState& state, ServerRegisterType type) {
    // Anything other than InputRegister lands in the holding table, the only one that client
    // writes look at.
    return type == ServerRegisterType::InputRegister ? state.input : state.holding;
}

constexpr auto kIllegalAddress = static_cast<uint8_t>(ExceptionCode::IllegalDataAddress);
constexpr auto kBusy = static_cast<uint8_t>(ExceptionCode::ServerDeviceBusy);

}  // namespace

void modbus_server_log(std::string message, std::string detail) {
    global_logger()->log(LogRecord::make(LogSource::ModbusTcpServer, std::move(message)).with_detail(std::move(detail)));
}

void build_server_state(ModbusServerState& state, const std::vector<ModbusRegisterConf>& confs) {
    for (const auto& conf : confs) {
        RegisterTable& table = table_of(state, conf.register_type);
        // A mapping covers as many consecutive addresses as its data type has 16-bit words, for
        // example two for UInt32.
        uint16_t count = mapping_word_count(conf);
        for (uint16_t i = 0; i < count; ++i) {
            // The cast does the wrap: a two-word mapping at 65535 gets cells 65535 and 0.
            auto addr = static_cast<uint16_t>(conf.register_address + i);
            // Replacing a cell also clears its value, so building over a state already in use
            // would make its registers unknown again.
            table.insert_or_assign(addr, RegisterCell{conf.path, std::nullopt});
        }
        state.mappings.insert_or_assign(conf.path, conf);
    }
}

RegisterReadOutcome tcp_server_read_registers(const RegisterTable& table, uint16_t address, uint16_t quantity) {
    RegisterReadOutcome out;
    out.values.reserve(quantity);
    for (uint32_t i = 0; i < quantity; ++i) {
        auto addr = static_cast<uint16_t>(address + i);
        auto it = table.find(addr);
        if (it == table.end()) {
            modbus_server_log("Client requested illegal register address",
                              fmt::format("addr={} cnt={}", addr, quantity));
            // A fresh outcome is returned, so values collected before the failing register are
            // dropped and the client never gets a partial list.
            return {{}, kIllegalAddress};
        }
        if (!it->second.value) {
            modbus_server_log("Register value not ready (server busy)",
                fmt::format("path={} addr={} cnt={}", it->second.path, addr, quantity));
            return {{}, kBusy};
        }
        out.values.push_back(*it->second.value);
    }
    return out;
}

RegisterWriteOutcome tcp_server_write_registers(ModbusServerState& state, uint16_t address,
                                        const std::vector<uint16_t>& values) {
    // Check the whole range first, so a refused request changes nothing.
    std::vector<RegisterCell*> cells;
    // Holding pointers to cells is sound because std::map nodes do not move and nothing is
    // inserted or erased before the values are stored.
    cells.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto addr = static_cast<uint16_t>(address + i);
        auto it = state.holding.find(addr);
        if (it == state.holding.end()) {
            modbus_server_log("Client wrote to illegal register address", fmt::format("addr={}", addr));
            return {{}, kIllegalAddress};
        }
        auto m = state.mappings.find(it->second.path);
        if (m != state.mappings.end() && m->second.data_type == DataType::Hex) {
            modbus_server_log("Client wrote to a hex register mapping",
                              fmt::format("path={} addr={}", it->second.path, addr));
            return {{}, kIllegalAddress};
        }
        cells.push_back(&it->second);
    }

    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < values.size(); ++i) {
        cells[i]->value = values[i];
        // A path is listed once, at its first register, so writing both words of a UInt32 gives
        // one model write, and several paths keep the order of the request.
        if (seen.insert(cells[i]->path).second) paths.push_back(cells[i]->path);
    }

    RegisterWriteOutcome out;
    for (const auto& path : paths) {
        auto m = state.mappings.find(path);
        if (m == state.mappings.end()) continue;
        const ModbusRegisterConf& conf = m->second;
        uint16_t count = mapping_word_count(conf);
        std::vector<uint16_t> regs;
        regs.reserve(count);
        bool complete = true;
        // The words come from the image, not from the request, so a partial write is completed
        // with what is already known. With 70000 stored as 0x0001 0x1170, writing 2 to the first
        // register gives 0x00021170, which is 135536.
        for (uint16_t i = 0; i < count && complete; ++i) {
            auto addr = static_cast<uint16_t>(conf.register_address + i);
            auto it = state.holding.find(addr);
            if (it == state.holding.end()) {
                // Reached when the path's current mapping names an address without a holding cell,
                // as can happen after a later entry moved the path.
                modbus_server_log("Configured register mapping missing", fmt::format("path={} addr={}", path, addr));
                complete = false;
            } else if (!it->second.value) {
                complete = false;
            } else {
                regs.push_back(*it->second.value);
            }
        }
        // The written words stay in the image; a later write or model change can supply the rest.
        if (!complete) continue;
        // The byte order must match the one in tcp_server_model_event, or a value written by a
        // client would read back differently after its model change.
        RegisterValue v = decode_register_value(regs, ByteOrder::BigEndian, conf.data_type);
        out.writes.push_back(PendingWrite{path, register_value_to_json(v), conf.force_event});
    }
    return out;
}

void tcp_server_model_event(const std::string& path, const nlohmann::json& new_value, ModbusServerState& state) {
    // std::mutex is not recursive, so this must not be reached on a thread that already holds the
    // lock.
    std::lock_guard lock(state.mutex);
    auto m = state.mappings.find(path);
    if (m == state.mappings.end()) return;
    const ModbusRegisterConf& conf = m->second;
    ValueLogContext ctx{path, conf.register_address, &new_value};
    auto value = server_value_from_json(new_value, conf.data_type, ctx);
    // Conversion comes before the table is touched, so a value that does not fit the type, such as
    // 70000 for UInt16, leaves the old words readable.
    if (!value) return;
    std::vector<uint16_t> regs = encode_register_value(*value, ByteOrder::BigEndian);
    RegisterTable& table = table_of(state, conf.register_type);
    for (std::size_t i = 0; i < regs.size(); ++i) {
        // Wraps as in build_server_state: 65537 mapped at 65535 puts 1 into register 65535 and 1
        // into register 0.
        auto addr = static_cast<uint16_t>(conf.register_address + i);
        table.insert_or_assign(addr, RegisterCell{path, regs[i]});
    }
}

}  // namespace tavik::modbus

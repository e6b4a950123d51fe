// Requests of Modbus TCP clients answered from the server's register image,
// interleaved with model changes of the mapped paths. The map holds every
// data type in both tables, mappings that overlap and one that wraps past
// address 65535. A record of the input is [kind][length][bytes]: an even kind
// is a request PDU, an odd one a model change of mapping kind / 2 (the bytes
// as JSON, or as a number when they are not JSON). Each client write goes to
// the model and comes back as its change, as in the program: a write of a
// whole-number mapping must then read back as written.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "loggers/logger.hpp"
#include "modbus_core/pdu.hpp"
#include "modbus_tcp_server/register_image.hpp"
#include "modbus_tcp_server/request_handler.hpp"

using namespace tavik;
using namespace tavik::modbus;

namespace {

const std::vector<ModbusRegisterConf>& register_map() {
    using T = ServerRegisterType;
    static const std::vector<ModbusRegisterConf> confs = {
        {"/m/u16", 0, T::HoldingRegister, DataType::UInt16, false},
        {"/m/i16", 1, T::HoldingRegister, DataType::Int16, true},
        {"/m/u32", 2, T::HoldingRegister, DataType::UInt32, false},
        {"/m/i32", 4, T::HoldingRegister, DataType::Int32, false},
        {"/m/u64", 6, T::HoldingRegister, DataType::UInt64, false},
        {"/m/i64", 10, T::HoldingRegister, DataType::Int64, false},
        {"/m/float", 14, T::HoldingRegister, DataType::Float, false},
        {"/m/bool", 16, T::HoldingRegister, DataType::Bool, false},
        {"/m/u8", 17, T::HoldingRegister, DataType::UInt8, false},
        {"/m/i8", 18, T::HoldingRegister, DataType::Int8, false},
        {"/m/hex", 19, T::HoldingRegister, DataType::Hex, false},
        {"/persist/over", 21, T::HoldingRegister, DataType::UInt32, false},
        {"/m/overlap", 22, T::HoldingRegister, DataType::UInt32, false},
        {"/m/wrap", 65535, T::HoldingRegister, DataType::Int32, false},
        {"/in/u16", 0, T::InputRegister, DataType::UInt16, false},
        {"/in/float", 1, T::InputRegister, DataType::Float, false},
        {"/in/i64", 3, T::InputRegister, DataType::Int64, false},
        {"/in/hex", 7, T::InputRegister, DataType::Hex, false},
        {"/in/wrap", 65534, T::InputRegister, DataType::UInt64, false},
    };
    return confs;
}

// Whole numbers of 16 bits and more come back from the model as they went.
bool exact_type(DataType t) {
    return register_word_count(t) > 0 && t != DataType::Bool && t != DataType::UInt8 && t != DataType::Int8 &&
           t != DataType::Float && t != DataType::Hex;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{[](LogRecord) {}}));
    // The server prints a line per request: not to the fuzzer's terminal.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;
    ModbusServerState state;
    build_server_state(state, register_map());
    std::vector<PendingWrite> written;
    uint8_t refuse = 0;
    const ModelWriter writer = [&](const PendingWrite& w) -> uint8_t {
        written.push_back(w);
        return refuse;
    };

    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t kind = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const std::span<const uint8_t> bytes(data + at + 2, length);
        at += 2 + length;

        if (kind & 1) {
            const auto& conf = register_map()[(kind >> 1) % register_map().size()];
            nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
            if (value.is_discarded()) {
                int64_t n = 0;
                for (uint8_t b : bytes) n = static_cast<int64_t>(static_cast<uint64_t>(n) << 8 | b);
                value = n;
            }
            tcp_server_model_event(conf.path, value, state);
            continue;
        }

        written.clear();
        refuse = (kind & 0x80) ? static_cast<uint8_t>(kind >> 4 & 7) : 0;
        const ServerAnswer answer = tcp_server_answer(state, bytes, writer);
        if (!answer.response) {
            if (answer.error.empty()) std::abort();
            continue;
        }
        const std::vector<uint8_t> pdu = encode_response_pdu(*answer.response);
        if (pdu.empty() || pdu.size() > max_pdu_size) std::abort();

        // The program's model echoes each write as a change of its path.
        if (answer.response->kind != Response::Kind::WriteAck) continue;
        for (const auto& w : written) {
            const auto m = state.mappings.find(w.path);
            if (m == state.mappings.end()) std::abort();
            const ModbusRegisterConf conf = m->second;
            const RegisterTable& table = conf.register_type == ServerRegisterType::InputRegister ? state.input
                                                                                               : state.holding;
            std::vector<std::optional<uint16_t>> before;
            for (uint16_t i = 0; i < mapping_word_count(conf); ++i) {
                const auto it = table.find(static_cast<uint16_t>(conf.register_address + i));
                before.push_back(it == table.end() ? std::nullopt : it->second.value);
            }
            tcp_server_model_event(w.path, w.value, state);
            if (!exact_type(conf.data_type)) continue;
            for (uint16_t i = 0; i < mapping_word_count(conf); ++i) {
                const auto it = table.find(static_cast<uint16_t>(conf.register_address + i));
                if (it == table.end() || it->second.value != before[i]) std::abort();
            }
        }
    }
    return 0;
}

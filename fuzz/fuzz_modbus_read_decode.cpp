// A device's answer to a register read, turned into the register's typed
// value as the master does: the answer PDU checked against its request, the
// registers or bits decoded by the definition's table, data type and byte
// order, then scaled and published. The first five bytes choose the
// definition (table, data type, byte order, hex count, scaling); the rest is
// the answer PDU, taken twice so that the second answer meets the first's
// value. A decoded fixed-width value encodes back to the registers it came from.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/fake_device_env.hpp"
#include "modbus/read_decode.hpp"
#include "modbus/runtime.hpp"
#include "modbus_core/pdu.hpp"

using namespace tavik;
using namespace tavik::modbus;

namespace {

struct Scaling {
    std::optional<double> multiplier, offset, threshold;
};
constexpr Scaling kScalings[] = {
    {},
    {0.1, std::nullopt, std::nullopt},
    {std::nullopt, -273.15, 0.5},
    {1e308, 1e308, std::nullopt},
    {-1.0, 0.0, 0.0},
    {0.0, 5.0, 1e-9},
    {1e-300, -1e300, 1e300},
};

// Whether decoding keeps every bit of the registers.
bool keeps_bits(DataType t) {
    return t != DataType::Bool && t != DataType::UInt8 && t != DataType::Int8 && t != DataType::Float;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    if (size > 1024) return -1;
    ModbusDefinitionRegisterConf def;
    def.enabled = true;
    def.name = "value";
    def.register_type = static_cast<RegisterType>(data[0] % 4);
    def.data_type = static_cast<DataType>(data[1] % 11);
    def.byte_order = static_cast<ByteOrder>(data[2] % 4);
    if (data[3] != 0) def.count = data[3];
    const Scaling& s = kScalings[data[4] % std::size(kScalings)];
    def.multiplier = s.multiplier;
    def.offset = s.offset;
    def.threshold = s.threshold;
    const std::span<const uint8_t> pdu(data + 5, size - 5);

    const uint16_t quantity = register_word_count(def.data_type, def.count);
    auto request = make_read_request(read_function(def.register_type), 100, quantity);
    if (!request) return 0;
    auto answer = parse_response_pdu(*request, pdu);
    // The client turns an exception answer into its error before anything decodes it.
    if (!answer || answer->kind == Response::Kind::Exception) return 0;

    auto value = decode_read_response(*answer, def);
    if (value && !is_bit_table(def.register_type) && keeps_bits(def.data_type)) {
        if (encode_register_value(*value, def.byte_order) != answer->registers) std::abort();
    }
    if (value) {
        (void)register_value_to_json(*value).dump();
        if (auto d = register_value_to_double(*value); d && std::isnan(*d) &&
                                                       !std::holds_alternative<float>(*value))
            std::abort();
    }

    FakeDeviceEnv fake;
    const DeviceEnv env = fake.env();
    RegisterRuntime rt = make_register_runtime(def, ModbusDevice{7, "meter", 1});
    for (int round = 0; round < 2; ++round) {
        const ClientResult result(*answer);
        (void)modbus_read_result(result, rt, env.now(), env);
    }
    for (const auto& set : fake.sets) (void)set.value.dump();
    return 0;
}

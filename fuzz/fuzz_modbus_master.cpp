// The Modbus master's side of a bus, as its thread runs it: passes over a
// register list of several tables, types and byte orders, with queued
// writes, each request answered by whatever the device sends. RTU answers
// come on the serial line (the fake of the line seam), one piece after each
// request the master writes (an empty piece: silence, the read times out);
// TCP answers come as one stream on a connected socket, which then closes.
// The first byte picks the transport (bit 0) and the writes queued before the
// passes (bits 1-3); with bit 4 the first piece is not the device's but the
// JSON text of one more write, to the register bits 5-7 pick. The rest is the
// pieces, each a length byte and its bytes. Every value the master publishes
// lies in its register's type.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "common/fake_device_env.hpp"
#include "modbus/poll.hpp"
#include "modbus/rtu_client.hpp"
#include "modbus/tcp_client.hpp"
#include "modbus/tx_queue.hpp"
#include "scratch_dir.hpp"
#include "serial/fake_line.hpp"

using namespace tavik;
using namespace tavik::modbus;
using namespace std::chrono_literals;

namespace {

RegisterRuntime reg(const char* name, RegisterType table, uint16_t address, DataType type,
                    ByteOrder order = ByteOrder::BigEndian) {
    ModbusDefinitionRegisterConf d;
    d.enabled = true;
    d.name = name;
    d.register_type = table;
    d.register_address = address;
    d.data_type = type;
    d.byte_order = order;
    d.poll_frequency = 1000;
    d.writable = true;
    return make_register_runtime(d, ModbusDevice{7, "meter", 1});
}

std::vector<RegisterRuntime> registers() {
    std::vector<RegisterRuntime> out;
    out.push_back(reg("t", RegisterType::HoldingRegister, 100, DataType::UInt16));
    out.push_back(reg("f", RegisterType::InputRegister, 0, DataType::Float, ByteOrder::WordSwap));
    out.back().definition.multiplier = 0.1;
    out.back().scaled = true;
    out.push_back(reg("c", RegisterType::Coil, 5, DataType::Bool));
    out.push_back(reg("s", RegisterType::HoldingRegister, 200, DataType::Int32, ByteOrder::LittleEndian));
    out.back().definition.threshold = 2.0;
    out.push_back(reg("h", RegisterType::DiscreteInput, 9, DataType::Hex));
    out.back().definition.count = 10;
    out.push_back(reg("q", RegisterType::HoldingRegister, 65534, DataType::UInt64, ByteOrder::WordByteSwap));
    return out;
}

// A published value of a register of the list above, as its type allows. The
// master publishes {"7": {name: value}} at "/modbus/status".
void check_value(const std::string& path, const nlohmann::json& published) {
    if (path != "/modbus/status" || !published.is_object() || published.size() != 1) std::abort();
    for (const auto& [name, v] : published.at("7").items()) {
        if (v.is_null()) continue;
        if (name == "t" && !(v.is_number_unsigned() && v.get<uint64_t>() <= 65535)) std::abort();
        if (name == "c" && !v.is_boolean()) std::abort();
        if (name == "h" && !(v.is_string() && v.get_ref<const std::string&>().size() == 10)) std::abort();
        if (name == "s" && !v.is_number_integer()) std::abort();
        if (name == "f" && !v.is_number()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A write's outcome goes to the console as well.
    fuzz_support::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 8192) return -1;
    const uint8_t plan = data[0];
    std::vector<std::vector<uint8_t>> pieces;
    for (std::size_t at = 1; at < size;) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        pieces.emplace_back(data + at + 1, data + at + 1 + n);
        at += 1 + n;
    }

    FakeDeviceEnv fake;
    const DeviceEnv env = fake.env();
    auto queue = std::make_shared<TxQueue>(8);
    if (plan & 2) (void)push_tx_event(*queue, {"/modbus/status/7/t", 4660});
    if (plan & 4) (void)push_tx_event(*queue, {"/modbus/status/7/c", true});
    if (plan & 8) (void)push_tx_event(*queue, {"/modbus/status/7/s", -70000});
    if ((plan & 16) && !pieces.empty()) {
        // The model's value as any writer could have set it (text that is not JSON: a string).
        const std::string text(pieces.front().begin(), pieces.front().end());
        nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded()) value = text;
        static constexpr const char* kNames[] = {"t", "f", "c", "s", "h", "q", "x", "t/"};
        (void)push_tx_event(*queue, {std::string("/modbus/status/7/") + kNames[plan >> 5], std::move(value)});
        pieces.erase(pieces.begin());
    }

    // Three passes, the registers due again before each.
    const auto passes = [&](auto& bus, ModbusClient& client, auto pass) {
        bus.registers = registers();
        bus.queue = queue;
        for (int i = 0; i < 3; ++i) {
            if (pass(bus, client, env) == PassEnd::Reconnect) break;
            fake.clock += 2s;
        }
    };
    if (plan & 1) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        for (const auto& p : pieces)
            if (!p.empty() && ::write(fds[1], p.data(), p.size()) != static_cast<ssize_t>(p.size())) std::abort();
        ::shutdown(fds[1], SHUT_WR);
        TcpClient client(fds[0]);  // closes its end
        TcpBusContext bus;
        bus.target = "192.0.2.1:502";
        bus.request_timeout = 1000ms;
        passes(bus, client, modbus_tcp_pass);
        ::close(fds[1]);
    } else {
        auto owned = std::make_unique<serial::FakeSerialLine>();
        serial::FakeSerialLine& line = *owned;
        std::size_t next = 0;
        line.on_write = [&](std::span<const uint8_t>) {
            if (next < pieces.size()) line.arrive(std::span<const uint8_t>(pieces[next++]), 2ms);
        };
        RtuClient client(std::move(owned));
        RtuBusContext bus;
        bus.port = "/dev/ttyFuzz";
        bus.read_timeout = 250ms;
        passes(bus, client, modbus_rtu_pass);
    }
    for (const auto& set : fake.sets) check_value(set.path, set.value);
    return 0;
}

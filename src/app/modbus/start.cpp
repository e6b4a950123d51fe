#include "modbus/start.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/console.hpp"
#include "foundation/thread.hpp"
#include "modbus/rtu_client.hpp"
#include "modbus/tcp_client.hpp"
#include "serial/serial_port_registry.hpp"
#include "statra/store.hpp"

namespace tavik::modbus {
namespace {

std::string ipv4_text(in_addr a) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace

std::vector<RegisterRuntime> expand_devices(const std::vector<ModbusDevice>& devices, const DefinitionMap& definitions,
                                            BusKind kind, const std::shared_ptr<TxQueue>& queue,
                                            const DeviceEnv& env) {
    std::vector<RegisterRuntime> out;
    for (const auto& device : devices) {
        const auto def = definitions.find(device.type);
        if (def == definitions.end()) {
            env.log("Modbus device definition not found",
                    fmt::format("type={} id={} unit={}", device.type, device.id, device.address));
            continue;
        }
        for (const auto& reg : def->second.registers) {
            if (!reg.enabled) continue;
            if (auto s = check_hex_count(reg); !s) {
                env.log("Invalid count for hex register, entry skipped",
                        fmt::format("id={} name={} {}", device.id, reg.name, s.error()));
                continue;
            }
            if (auto s = check_poll_frequency(reg.poll_frequency, reg.read_once); !s) {
                env.log("Invalid poll frequency, register skipped",
                        fmt::format("id={} name={} {}", device.id, reg.name, s.error()));
                continue;
            }
            out.push_back(make_register_runtime(reg, device));
            if (reg.writable &&
                (reg.register_type == RegisterType::Coil || reg.register_type == RegisterType::HoldingRegister)) {
                statra::store_subscribe(register_status_path(device.id, reg.name),
                                        kind == BusKind::Rtu ? &modbus_rtu_event : &modbus_tcp_event,
                                        statra::Context(queue));
            }
        }
    }
    return out;
}

Status modbus_start() { return modbus_start(StartSeams{}); }

Status modbus_start(const StartSeams& seams) {
    auto defs_value = statra::store_get("/modbus/definitions");
    if (!defs_value)
        return err(fmt::format("[modbus] Failed to read modbus definitions from the store: {}", defs_value.error()));
    auto definitions = definitions_from_json(*defs_value);
    if (!definitions)
        return err(fmt::format("[modbus] Unable to deserialize the definitions map from the provided JSON data: {}",
                               definitions.error()));

    (void)statra::store_set("", nlohmann::json{{"modbus", {{"status", nlohmann::json::object()}}}}, false,
                            statra::ChangeOrigin::system());

    // Each bus kind's records, from its settings on, go through its environment.
    const DeviceEnv rtu_env = seams.env ? *seams.env : modbus_device_env(BusKind::Rtu);
    const DeviceEnv tcp_env = seams.env ? *seams.env : modbus_device_env(BusKind::Tcp);

    std::vector<ModbusRtu> rtu;
    if (auto v = statra::store_get("/modbus/rtu")) {
        if (auto list = rtu_list_from_json(*v)) rtu = std::move(list.value());
        else rtu_env.log("Failed to parse Modbus RTU configuration", fmt::format("err={}", list.error()));
    }
    std::vector<ModbusTCP> tcp;
    if (auto v = statra::store_get("/modbus/tcp")) {
        if (auto list = tcp_list_from_json(*v)) tcp = std::move(list.value());
        else tcp_env.log("Failed to parse Modbus TCP configuration", fmt::format("err={}", list.error()));
    }

    for (const auto& entry : rtu) {
        if (!entry.enabled) continue;
        auto queue = std::make_shared<TxQueue>(entry.tx_fifo_size);
        auto registers = expand_devices(entry.devices, definitions.value(), BusKind::Rtu, queue, rtu_env);
        console_out("[modbus-rtu] Starting..\n");
        if (!serial::serial_port_registry_insert(entry.port)) {
            rtu_env.log("RTU port already in use", fmt::format("port={}", entry.port));
            continue;
        }
        auto bus = std::make_shared<RtuBusContext>();
        bus->port = entry.port;
        bus->request_gap = rtu_request_gap(entry);
        bus->read_timeout = std::chrono::milliseconds(entry.response_timeout);
        bus->registers = std::move(registers);
        bus->queue = queue;
        if (seams.stopped) bus->stopped = seams.stopped;
        if (seams.rtu_opener) {
            bus->open = seams.rtu_opener(entry);
        } else {
            bus->open = [port = entry.port, settings = rtu_serial_settings(entry)]() {
                return open_rtu_client(port, settings);
            };
        }
        // A bus whose thread cannot be created stays silent; the others run.
        (void)start_kept("modbus-rtu", [bus, env = rtu_env]() { modbus_rtu_poll_thread(*bus, env); }, seams.threads);
    }

    for (const auto& entry : tcp) {
        if (!entry.enabled) continue;
        auto address = parse_ipv4(entry.ip_address);
        if (!address) {
            tcp_env.log("Invalid Modbus TCP IP address", fmt::format("ip={} err={}", entry.ip_address, address.error()));
            tcp_env.log("Failed to initialize Modbus TCP", "err=invalid_ip");
            continue;
        }
        auto queue = std::make_shared<TxQueue>(entry.tx_fifo_size);
        auto bus = std::make_shared<TcpBusContext>();
        bus->registers = expand_devices(entry.devices, definitions.value(), BusKind::Tcp, queue, tcp_env);
        console_out("[modbus] Starting..\n");
        bus->target = fmt::format("{}:{}", ipv4_text(address.value()), entry.port);
        bus->request_timeout = std::chrono::milliseconds(entry.response_timeout);
        const uint64_t delay = std::min<uint64_t>(entry.polling_delay, uint64_t{1} << 40);
        bus->polling_delay = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(delay));
        bus->idle_pause = std::max(bus->polling_delay, std::chrono::milliseconds(5));
        bus->queue = queue;
        if (seams.stopped) bus->stopped = seams.stopped;
        if (seams.tcp_connector) {
            bus->connect = seams.tcp_connector(address.value(), entry);
        } else {
            bus->connect = [a = address.value(), port = entry.port,
                            timeout = std::chrono::milliseconds(entry.connect_timeout)]() {
                return connect_tcp_client(a, port, timeout);
            };
        }
        (void)start_kept("modbus-tcp", [bus, env = tcp_env]() { modbus_tcp_poll_thread(*bus, env); }, seams.threads);
    }
    return {};
}

}  // namespace tavik::modbus

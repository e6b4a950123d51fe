// The master end to end inside one process: the model library running, a
// simulated slave on a pseudo-terminal and one on loopback TCP, sleeps shortened.
#include "modbus/start.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "modbus/rtu_client.hpp"
#include "modbus/sim_slave.hpp"
#include "modbus/tcp_client.hpp"
#include "modbus/test_support.hpp"
#include "serial/serial_port_registry.hpp"
#include "statra/store.hpp"
#include "test_support/eventually.hpp"

namespace tavik::modbus {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::SimSlave;

// The program's own environment with its sleeps 20 times shorter.
DeviceEnv quick_env() {
    DeviceEnv env = modbus_device_env(BusKind::Rtu);
    env.sleep_until = [](Instant until, const std::function<void(Instant)>& wake) {
        if (wake) return wake(until);
        std::this_thread::sleep_for((until - std::chrono::steady_clock::now()) / 20);
    };
    return env;
}

json reg(const char* name, const char* type, uint16_t address, const char* data, json extra = json::object()) {
    json r = {{"enabled", true}, {"name", name}, {"registerType", type}, {"registerAddress", address},
              {"dataType", data}, {"pollFrequency", 100u}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

// Waits (bounded) until the model holds `want` at path.
bool model_reaches(const std::string& path, const json& want) {
    return test_support::eventually([&] {
        auto v = statra::store_get(path);
        return v && statra::same_value(*v, want);
    });
}

bool logged(const std::string& message, const std::string& detail) {
    for (const auto& l : LogCapture::get().snapshot())
        if (l.message == message && l.detail == detail) return true;
    return false;
}

TEST(ModbusStart, EndToEnd) {
    (void)LogCapture::get();
    SimSlave rtu_slave(SimSlave::Mode::Rtu);
    SimSlave tcp_slave(SimSlave::Mode::Tcp);
    ASSERT_TRUE(statra::start(json{{"modbus", {{"status", nullptr}}}}).ok());

    // Definition failures end the start before anything else.
    auto missing = modbus_start();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "[modbus] Failed to read modbus definitions from the store: The path '/modbus/definitions' is not accessible.");
    ASSERT_TRUE(statra::store_set("/modbus/definitions", json::array(), false, statra::ChangeOrigin::system()).ok());
    auto bad = modbus_start();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(),
              "[modbus] Unable to deserialize the definitions map from the provided JSON data: invalid type: "
              "sequence, expected a map");

    json defs = {
        {"Meter",
         {{"device", "meter"},
          {"registers",
           json::array({reg("v", "holdingRegister", 100, "uint16"),
                        reg("sp", "holdingRegister", 10, "uint16", {{"multiplier", 0.1}, {"writable", true}}),
                        reg("relay", "coil", 3, "bool", {{"writable", true}}),
                        reg("in", "inputRegister", 200, "uint32", {{"byteOrder", "wordSwap"}}),
                        reg("silent", "holdingRegister", 900, "uint16"),
                        reg("refused", "holdingRegister", 901, "uint16"),
                        reg("blk", "holdingRegister", 20, "hex", {{"count", 124u}}),
                        reg("nopoll", "holdingRegister", 21, "uint16", {{"pollFrequency", nullptr}}),
                        reg("off", "holdingRegister", 22, "uint16", {{"enabled", false}})})}}}};
    json devices = json::array({{{"id", 1u}, {"type", "Meter"}, {"address", 7u}},
                                {{"id", 3u}, {"type", "meter"}, {"address", 1u}}});
    json rtu = json::array({{{"baudRate", 115200u}, {"port", rtu_slave.path()}, {"devices", json::array({{{"id", 2u}, {"type", "Meter"}, {"address", 8u}}})}},
                            {{"baudRate", 9600u}, {"port", " " + rtu_slave.path() + " "}, {"devices", json::array()}},
                            {{"enabled", false}, {"baudRate", 9600u}, {"port", "/dev/never"}, {"devices", json::array()}}});
    json tcp = json::array({{{"ipAddress", "127.0.0.1"}, {"port", tcp_slave.port()}, {"devices", devices}},
                            {{"ipAddress", "localhost"}, {"devices", json::array()}}});
    ASSERT_TRUE(statra::store_set("/modbus", json{{"definitions", defs}, {"rtu", rtu}, {"tcp", tcp}}, false,
                                  statra::ChangeOrigin::system())
                    .ok());

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    StartSeams seams;
    seams.env = quick_env();
    seams.stopped = [&stop] { return stop.load(); };
    seams.threads = &threads;
    seams.rtu_opener = [](const ModbusRtu& bus) -> ClientOpener {
        auto settings = rtu_serial_settings(bus);
        settings.exclusive = false;
        return [port = bus.port, settings] { return open_rtu_client(port, settings); };
    };
    ASSERT_TRUE(modbus_start(seams).ok());
    EXPECT_EQ(threads.size(), 2u);  // one bus, one connection
    EXPECT_FALSE(serial::serial_port_registry_contains("/dev/never"));

    EXPECT_TRUE(model_reaches("/modbus/status/1/v", 100u));
    EXPECT_TRUE(model_reaches("/modbus/status/2/v", 100u));
    EXPECT_TRUE(model_reaches("/modbus/status/1/sp", 1.0));
    EXPECT_TRUE(model_reaches("/modbus/status/1/relay", true));
    EXPECT_TRUE(model_reaches("/modbus/status/2/in", uint64_t{201} << 16 | 200));
    EXPECT_FALSE(statra::store_get("/modbus/status/1/silent").ok());
    EXPECT_FALSE(statra::store_get("/modbus/status/1/refused").ok());

    // A write from the API reaches the device; the next poll shows what it holds.
    const int before = static_cast<int>(tcp_slave.writes().size());
    ASSERT_TRUE(statra::store_set("/modbus/status/1/sp", 25.37, false, statra::ChangeOrigin::rest()).ok());
    ASSERT_TRUE(statra::store_set("/modbus/status/2/relay", false, false, statra::ChangeOrigin::rest()).ok());
    // A poll under way may show the old value before the write lands: wait for the write itself.
    EXPECT_TRUE(test_support::eventually([&] { return static_cast<int>(tcp_slave.writes().size()) > before; }));
    EXPECT_TRUE(test_support::eventually([&] { return !rtu_slave.writes().empty(); }));
    EXPECT_TRUE(model_reaches("/modbus/status/1/sp", 1.0));
    EXPECT_TRUE(model_reaches("/modbus/status/2/relay", true));
    auto tw = tcp_slave.writes();
    ASSERT_EQ(static_cast<int>(tw.size()), before + 1);
    EXPECT_EQ(tw.back().unit, 7);
    EXPECT_EQ(tw.back().pdu, (std::vector<uint8_t>{0x06, 0x00, 0x0A, 0x00, 0xFE}));
    auto rw = rtu_slave.writes();
    ASSERT_EQ(rw.size(), 1u);
    EXPECT_EQ(rw[0].unit, 8);
    EXPECT_EQ(rw[0].pdu, (std::vector<uint8_t>{0x05, 0x00, 0x03, 0x00, 0x00}));

    // Failed polls are logged when their register's turn comes.
    EXPECT_TRUE(test_support::eventually([] {
        return logged("Modbus exception from device", "id=1 path=refused unit=7 fc=fc03 reg=901 err=IllegalDataAddress") &&
               logged("Timeout: no response from device", "id=2 path=silent unit=8 fc=fc03 reg=900 err=Operation timed out");
    }));
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_TRUE(logged("RTU port already in use", "port= " + rtu_slave.path() + " "));
    EXPECT_TRUE(logged("Modbus device definition not found", "type=meter id=3 unit=1"));
    EXPECT_TRUE(logged("Invalid count for hex register, entry skipped", "id=1 name=blk count=124 allowed=1..123"));
    EXPECT_TRUE(logged("Invalid poll frequency, register skipped",
                       "id=2 name=nopoll pollFrequency is required unless readOnce is set"));
    EXPECT_TRUE(logged("Invalid Modbus TCP IP address", "ip=localhost err=invalid IPv4 address syntax"));
    EXPECT_TRUE(logged("Failed to initialize Modbus TCP", "err=invalid_ip"));
    EXPECT_TRUE(logged("Modbus exception from device", "id=1 path=refused unit=7 fc=fc03 reg=901 err=IllegalDataAddress"));
    EXPECT_TRUE(logged("Timeout: no response from device",
                       "id=2 path=silent unit=8 fc=fc03 reg=900 err=Operation timed out"));
    for (const auto& l : LogCapture::get().snapshot())
        EXPECT_NE(l.message, "Modbus write failed") << l.detail;
}

// A bus list that does not read starts no bus of its kind and says so once,
// with that kind's source; the other kind is not affected.
TEST(ModbusStart, UnreadableBusListIsLoggedWithItsKindsSource) {
    (void)LogCapture::get();
    (void)statra::start(json::object());  // EndToEnd has started it already
    ASSERT_TRUE(statra::store_set("/modbus/definitions", json::object(), false, statra::ChangeOrigin::system()).ok());
    struct Case {
        const char* bad;    // the list that does not read
        const char* other;  // the list left empty
        json value;
        LogSource source;
        const char* message;
        std::string error;
    };
    const json unnamed_port = json::array({{{"baudRate", 9600u}, {"port", 5}, {"devices", json::array()}}});
    const Case cases[] = {
        {"rtu", "tcp", unnamed_port, LogSource::ModbusRtu, "Failed to parse Modbus RTU configuration",
         rtu_list_from_json(unnamed_port).error()},
        {"tcp", "rtu", "none", LogSource::ModbusTcp, "Failed to parse Modbus TCP configuration",
         tcp_list_from_json("none").error()},
    };
    for (const auto& c : cases) {
        const std::string bad = std::string("/modbus/") + c.bad;
        const std::string other = std::string("/modbus/") + c.other;
        ASSERT_TRUE(statra::store_set(bad, c.value, false, statra::ChangeOrigin::system()).ok());
        ASSERT_TRUE(statra::store_set(other, json::array(), false, statra::ChangeOrigin::system()).ok());
        std::vector<std::thread> threads;
        StartSeams seams;
        seams.threads = &threads;
        LogCapture::get().take();
        ASSERT_TRUE(modbus_start(seams).ok()) << c.bad;
        EXPECT_TRUE(threads.empty()) << c.bad;
        auto logs = LogCapture::get().take();
        ASSERT_EQ(logs.size(), 1u) << c.bad;
        EXPECT_EQ(logs[0].source, c.source);
        EXPECT_EQ(logs[0].message, c.message);
        EXPECT_EQ(logs[0].detail, "err=" + c.error);
    }
}

}  // namespace
}  // namespace tavik::modbus

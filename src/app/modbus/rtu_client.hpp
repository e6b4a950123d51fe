#pragma once
// Modbus RTU over a serial line: one request frame out, bytes in until the
// codec calls the answer complete, failed, or the time runs out.
#include <memory>
#include <string>

#include "modbus/client.hpp"
#include "serial/serial_line.hpp"

namespace tavik::modbus {

class RtuClient final : public ModbusClient {
public:
    explicit RtuClient(std::unique_ptr<serial::SerialLine> line) : line_(std::move(line)) {}
    // The time limit runs on the line's clock.
    ClientResult call(uint8_t unit, const Request& request, std::chrono::milliseconds timeout) override;

private:
    std::unique_ptr<serial::SerialLine> line_;
};

// Opens the line; the error is the serial layer's text.
Result<std::unique_ptr<ModbusClient>> open_rtu_client(const std::string& port, const serial::SerialSettings& settings);

}  // namespace tavik::modbus

#pragma once
// Modbus TCP to one address: a blocking socket driven with poll() deadlines,
// owned by its bus thread. Each request carries the next transaction
// identifier; answers to earlier requests (that timed out) are skipped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <netinet/in.h>

#include "modbus/client.hpp"

namespace tavik::modbus {

class TcpClient final : public ModbusClient {
public:
    explicit TcpClient(int fd) : fd_(fd) {}
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    ~TcpClient() override;
    ClientResult call(uint8_t unit, const Request& request, std::chrono::milliseconds timeout) override;

private:
    int fd_;
    uint16_t transaction_ = 0;
    std::vector<uint8_t> pending_;  // bytes received beyond the last answer
};

// "invalid IPv4 address syntax" unless the text is a dotted-decimal IPv4 address.
Result<in_addr> parse_ipv4(const std::string& text);

// Connects within the timeout; the error is the system's text.
Result<std::unique_ptr<ModbusClient>> connect_tcp_client(in_addr address, uint16_t port,
                                                        std::chrono::milliseconds timeout);

}  // namespace tavik::modbus

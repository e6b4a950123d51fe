#include "serial/serial_line.hpp"

#include <algorithm>
#include <thread>

namespace tavik::serial {
namespace {

class PortLine final : public SerialLine {
public:
    PortLine(SerialPort port, PortLineOptions options) : port_(std::move(port)), options_(options) {}
    LineInstant now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(LineDuration d) override { std::this_thread::sleep_for(d); }
    Result<std::size_t, SerialError> read(std::span<uint8_t> buffer, LineDuration timeout) override {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        ms = std::clamp<decltype(ms)>(ms, options_.shortest_read.count(), 0x7fffffff);
        return port_.read_some(buffer, static_cast<uint32_t>(ms));
    }
    Result<void, SerialError> write(std::span<const uint8_t> bytes) override {
        if (auto w = port_.write_all(bytes); !w || !options_.drain_after_write) return w;
        return port_.drain();
    }
    void discard_input() override { (void)port_.flush_input(); }
    int descriptor() const override { return port_.native_handle(); }

private:
    SerialPort port_;
    PortLineOptions options_;
};

}  // namespace

std::unique_ptr<SerialLine> port_line(SerialPort port, PortLineOptions options) {
    return std::make_unique<PortLine>(std::move(port), options);
}

}  // namespace tavik::serial

/*
 * Implements SerialLine over a real SerialPort and the steady clock. Calls are forwarded to the
 * port after their nanosecond timeouts have been turned into the whole milliseconds it takes.
 */
#include "serial/serial_line.hpp"

#include <algorithm>
#include <thread>

namespace tavik::serial {
namespace {

// Rounds up, then clamps: 1.2 ms becomes 2, a negative timeout becomes the least value, and the
// upper bound still fits a signed 32-bit int.
uint32_t whole_ms(LineDuration timeout, std::chrono::milliseconds least = std::chrono::milliseconds(0)) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return static_cast<uint32_t>(std::clamp<decltype(ms)>(ms, least.count(), 0x7fffffff));
}

class PortLine final : public SerialLine {
public:
    PortLine(SerialPort port, PortLineOptions options) : port_(std::move(port)), options_(options) {}
    LineInstant now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(LineDuration d) override { std::this_thread::sleep_for(d); }
    Result<std::size_t, SerialError> read(std::span<uint8_t> buffer, LineDuration timeout) override {
        return port_.read_some(buffer, whole_ms(timeout, options_.shortest_read));
    }
    Result<void, SerialError> write(std::span<const uint8_t> bytes, LineDuration timeout) override {
        // A failed write is returned at once without draining; otherwise a failed drain becomes
        // the result of the write.
        if (auto w = port_.write_all(bytes, whole_ms(timeout)); !w || !options_.drain_after_write) return w;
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

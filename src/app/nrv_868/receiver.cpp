#include "nrv_868/receiver.hpp"

#include <array>

#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/console.hpp"
#include "common/thread.hpp"
#include "nrv_868/packet.hpp"
#include "serial/serial_port.hpp"

namespace tavik::nrv868 {
namespace {

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// Sleeps the back-off; in short steps only when a test's stop may end it.
void back_off(std::chrono::milliseconds total, const std::atomic<bool>* stop) {
    if (stop == nullptr) {
        std::this_thread::sleep_for(total);
        return;
    }
    const auto end = std::chrono::steady_clock::now() + total;
    while (!stopped(stop) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(total, std::chrono::milliseconds(50)));
}

serial::SerialSettings line_settings() {
    serial::SerialSettings s;
    s.baud_rate = 115200;
    s.data_bits = 8;
    s.stop_bits = 1;
    s.parity = serial::Parity::None;
    s.hardware_flow_control = false;
    s.exclusive = false;  // the receivers claim nothing; another part may open the port
    return s;
}

// The framing by timing hands over one packet: decoded without the model,
// then published by the binding.
void handle_packet(std::span<const uint8_t> packet, SenderTable& senders) {
    console_out(hex_dump(packet));
    if (auto reading = parse_packet(packet)) publish_reading(*reading, senders);
}

}  // namespace

void nrv868_thread(const std::string& port_name, const ReceiverTimings& timings, const std::atomic<bool>* stop,
                   SenderTable& senders) {
    std::array<uint8_t, kBufferSize> buffer{};
    while (!stopped(stop)) {
        console_out(fmt::format("[nrv868] Opening Serial Port: {}\n", port_name));
        auto opened = serial::SerialPort::open(port_name, line_settings());
        if (!opened) {
            console_out(fmt::format("[nrv868] Failed to open serial port:{} due to: {}\n", port_name,
                                    opened.error().text));
            back_off(timings.backoff, stop);
            continue;
        }
        serial::SerialPort port = std::move(opened.value());
        bool failed = false;
        while (!failed && !stopped(stop)) {
            size_t count = 0;
            uint32_t timeout = timings.first_byte_ms;
            while (count < buffer.size()) {
                auto got = port.read_some(std::span(buffer).subspan(count), timeout);
                if (got) {
                    count += *got;
                    timeout = timings.quiet_ms;
                    continue;
                }
                if (got.error().kind == serial::SerialErrorKind::TimedOut) break;
                console_err(fmt::format("[nrv868] Failed to read bytes from serial: {}\n", got.error().text));
                failed = true;
                break;
            }
            if (failed) break;
            if (count == buffer.size()) {
                // A burst without a pause fills the buffer: drop it and frame
                // afresh from the bytes that follow.
                console_out(fmt::format("[nrv868] Receive buffer full ({} bytes) on {}, packet discarded\n",
                                        buffer.size(), port_name));
                continue;
            }
            if (count < kMinPacket) continue;
            handle_packet(std::span(buffer).first(count), senders);
        }
        port.close();
        if (failed) back_off(timings.backoff, stop);
    }
}

Status nrv868_start() { return nrv868_start(ReceiverSeams{}); }

Status nrv868_start(const ReceiverSeams& seams) {
    auto conf = statra::store_get("/nrv868/conf");
    if (!conf)
        return err(fmt::format("[nrv868] Failed to read Norvane 868 Radio configuration from the store: {}",
                               conf.error()));
    auto receivers = json::from_value<std::vector<Nrv868>>(*conf);
    if (!receivers)
        return err(fmt::format(
            "[nrv868] Unable to deserialize the Norvane 868 Radio map from the provided JSON data: {}",
            receivers.error()));
    // One table for all receivers: they publish under the same path.
    auto senders = std::make_shared<SenderTable>(seams.max_senders);
    for (const auto& r : *receivers) {
        try {
            std::thread t =
                spawn_named("nrv-868", [port = r.port, timings = seams.timings, stop = seams.stop, senders] {
                    nrv868_thread(port, timings, stop, *senders);
                });
            if (seams.threads)
                seams.threads->push_back(std::move(t));
            else
                t.detach();
        } catch (...) {
            // This receiver stays silent; the others run.
        }
    }
    return {};
}

}  // namespace tavik::nrv868

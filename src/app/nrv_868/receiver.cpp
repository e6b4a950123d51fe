#include "nrv_868/receiver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "device_env/device_env_production.hpp"
#include "serial/serial_port.hpp"

namespace tavik::nrv868 {
namespace {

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

void handle_packet(const DeviceEnv& env, std::span<const uint8_t> packet, SenderTable& senders) {
    env.print(hex_dump(packet));
    auto reading = parse_packet(packet);
    if (!reading) return;
    const SenderTable::Heard heard = senders.hear(reading->address, env.now());
    if (heard.replaced) {
        env.set(fmt::format("/nrv868/status/{}", *heard.replaced), nullptr, false);
        if (heard.report)
            env.print(fmt::format("[nrv868] Sender {} replaces sender {}, heard longest ago: {} senders are published "
                                  "({} replaced so far)\n",
                                  reading->address, *heard.replaced, senders.capacity(), heard.replaced_total));
    }
    env.set(fmt::format("/nrv868/status/{}", reading->address), status_value(*reading, now_ms()), false);
    env.print(fmt::format("[nrv868] rssi: {}, address: {}\n", rssi_text(reading->rssi), reading->address));
}

}  // namespace

SenderTable::Heard SenderTable::hear(uint32_t address, WorkerInstant now) {
    std::lock_guard lock(mutex_);
    Heard heard;
    const uint64_t order = ++packets_;
    if (auto known = last_heard_.find(address); known != last_heard_.end()) {
        known->second = order;
        return heard;
    }
    if (last_heard_.size() >= capacity_) {
        const auto oldest = std::min_element(last_heard_.begin(), last_heard_.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        heard.replaced = oldest->first;
        last_heard_.erase(oldest);
        heard.replaced_total = ++replaced_;
        heard.report = !reported_at_ || now - *reported_at_ >= report_every_;
        if (heard.report) reported_at_ = now;
    }
    last_heard_.emplace(address, order);
    return heard;
}

Result<std::unique_ptr<serial::SerialLine>, serial::SerialError> open_receiver_port(const std::string& port) {
    auto opened = serial::SerialPort::open(port, line_settings());
    if (!opened) return Err{std::move(opened.error())};
    return serial::port_line(std::move(opened.value()));
}

ReceiverHandler::ReceiverHandler(std::string port, ReceiverTimings timings, DeviceEnv env, OpenReceiverLine open,
                                 std::shared_ptr<SenderTable> senders)
    : port_(std::move(port)),
      timings_(timings),
      env_(std::move(env)),
      open_(std::move(open)),
      senders_(std::move(senders)),
      due_(env_.now()) {}  // the port is opened at once

void ReceiverHandler::open_port() {
    env_.print(fmt::format("[nrv868] Opening Serial Port: {}\n", port_));
    auto opened = open_(port_);
    if (!opened) {
        env_.print(fmt::format("[nrv868] Failed to open serial port:{} due to: {}\n", port_, opened.error().text));
        due_ = env_.now() + timings_.backoff;
        return;
    }
    line_ = std::move(opened.value());
    count_ = 0;
    due_.reset();  // sleeps until the first byte of a packet
}

void ReceiverHandler::close_port(bool failed) {
    line_.reset();
    count_ = 0;
    due_ = failed ? env_.now() + timings_.backoff : env_.now();
}

void ReceiverHandler::on_readable() {
    if (!line_) return;
    auto got = line_->read(std::span(buffer_).subspan(count_), serial::LineDuration::zero());
    if (!got) {
        if (got.error().kind == serial::SerialErrorKind::TimedOut) return;  // nothing after all
        console_err(fmt::format("[nrv868] Failed to read bytes from serial: {}\n", got.error().text));
        close_port(true);
        return;
    }
    count_ += *got;
    if (count_ == buffer_.size()) {
        // A burst without a pause fills the buffer: drop it and frame afresh
        // from the bytes that follow.
        env_.print(fmt::format("[nrv868] Receive buffer full ({} bytes) on {}, packet discarded\n", buffer_.size(),
                               port_));
        count_ = 0;
        due_.reset();
        return;
    }
    due_ = env_.now() + std::chrono::milliseconds(timings_.quiet_ms);
}

void ReceiverHandler::on_deadline(WorkerInstant) {
    if (!line_) {
        open_port();
        return;
    }
    // The line has been quiet for the gap: what came is one packet.
    const std::size_t count = std::exchange(count_, 0);
    due_.reset();
    if (count >= kMinPacket) handle_packet(env_, std::span(buffer_).first(count), *senders_);
}

Receivers::~Receivers() {
    for (auto& one : workers_) one.worker->stop();
}

Status nrv868_start() {
    // Kept for the life of the process; the receivers never stop.
    static auto* const receivers =
        nrv868_start(production_device_env(statra::ChangeOrigin::automation(), std::nullopt), ReceiverOptions{})
            .release();
    (void)receivers;
    return {};
}

std::unique_ptr<Receivers> nrv868_start(const DeviceEnv& env, const ReceiverOptions& options) {
    auto out = std::make_unique<Receivers>();
    // Read from the model itself: its message names why the read failed.
    auto conf = statra::store_get("/nrv868/conf");
    if (!conf) {
        env.print(fmt::format("[nrv868] Failed to read Norvane 868 Radio configuration from the store: {}\n",
                              conf.error()));
        return out;
    }
    auto receivers = json::from_value<std::vector<Nrv868>>(*conf);
    if (!receivers) {
        env.print(fmt::format(
            "[nrv868] Unable to deserialize the Norvane 868 Radio map from the provided JSON data: {}\n",
            receivers.error()));
        return out;
    }
    // One table for all receivers: they publish under the same path.
    auto senders = std::make_shared<SenderTable>(options.max_senders, options.replaced_report_every);
    for (const auto& r : *receivers) {
        Receivers::One one;
        one.handler = std::make_unique<ReceiverHandler>(r.port, options.timings, env, options.open, senders);
        one.worker = std::make_unique<DeviceWorker<std::monostate>>(
            *one.handler, DeviceWorker<std::monostate>::Options{.name = "nrv-868", .capacity = 1, .now = env.now});
        if (Status started = one.worker->start(); !started) {
            // This receiver stays silent; the others run.
            out->failures_.push_back(started.error());
            continue;
        }
        out->workers_.push_back(std::move(one));
    }
    return out;
}

}  // namespace tavik::nrv868

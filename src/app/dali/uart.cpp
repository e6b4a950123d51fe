#include "dali/uart.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/os_error.hpp"
#include "common/sys_path.hpp"
#include "common/thread.hpp"
#include "dali/console.hpp"
#include "dali/input_event.hpp"
#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"
#include "loggers/logger.hpp"
#include "serial/serial_port.hpp"

namespace tavik::dali {

namespace {

// Input events kept per channel under .../input/events.
constexpr uint32_t kept_events = 20;

void log_dali(std::string message, std::string detail) {
    global_logger()->log(LogRecord::make(LogSource::Dali, std::move(message)).with_detail(std::move(detail)));
}

std::string_view reset_reason_name(uint8_t code) {
    switch (code) {
        case 0: return "other";
        case 1: return "power-on";
        case 2: return "pin-reset";
        case 3: return "watchdog";
        case 4: return "software-reboot";
        case 5: return "lockup";
        default: return "unknown";
    }
}

// The outcome of a request whose reply end the link dropped unanswered.
McuResult closed_channel() { return Err{DaliTransportError::port("channel closed")}; }

}  // namespace

std::string_view nak_name(uint8_t code) {
    switch (code) {
        case 1: return "unknown command";
        case 2: return "invalid channel";
        case 3: return "invalid data length";
        case 4: return "CRC error";
        case 5: return "bus busy";
        case 6: return "flash write failed";
        default: return "unknown";
    }
}

std::string DaliTransportError::to_string() const {
    switch (kind) {
        case Kind::Port: return "port error: " + text;
        case Kind::Nak: return fmt::format("NAK: {} (0x{})", nak_name(code), hex_byte(code));
        case Kind::QueueFull: return "command queue full";
        case Kind::Timeout: return "timeout";
    }
    return {};
}

std::vector<uint8_t> mcu_frame(uint8_t seq, uint8_t cmd, std::span<const uint8_t> data) {
    if (data.size() > mcu_max_data) data = data.first(mcu_max_data);
    std::vector<uint8_t> frame;
    frame.reserve(data.size() + 6);
    frame.push_back(mcu_start_byte);
    frame.push_back(static_cast<uint8_t>(data.size() + 4));
    frame.push_back(seq);
    frame.push_back(cmd);
    frame.insert(frame.end(), data.begin(), data.end());
    const uint16_t crc = mcu_crc16(std::span<const uint8_t>(frame).subspan(2));
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

std::string_view mcu_bus_state_name(uint8_t code) {
    switch (code) {
        case 0: return "ok";
        case 1: return "stuck_low";
        case 2: return "stuck_high";
        case 3: return "not_powered";
        case 4: return "short";
        case 5: return "overcurrent";
        default: return "unknown";
    }
}

std::optional<McuStatus> decode_mcu_status(std::span<const uint8_t> d) {
    if (d.size() < 10) return std::nullopt;
    McuStatus s;
    s.power = {d[0] != 0, d[1] != 0};
    s.bus_state = {d[2], d[3]};
    s.firmware_major = d[4];
    s.firmware_minor = d[5];
    s.uptime = static_cast<uint32_t>(d[6]) << 24 | static_cast<uint32_t>(d[7]) << 16 | static_cast<uint32_t>(d[8]) << 8 | d[9];
    if (d.size() >= 14) {
        s.current_ma = {static_cast<uint16_t>(d[10] << 8 | d[11]), static_cast<uint16_t>(d[12] << 8 | d[13])};
    }
    return s;
}

DaliBusCounters& dali_bus_counters() {
    static DaliBusCounters counters;
    return counters;
}

DaliLink::DaliLink(LinkConfig config)
    : port_path_(config.port_path.empty() ? sys_path(dali_port) : std::move(config.port_path)),
      timing_(config.timing),
      model_(std::move(config.model)),
      counters_(config.counters ? config.counters : &dali_bus_counters()),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    if (!model_.get || !model_.set) model_ = statra_model_port();
}

DaliLink::~DaliLink() { ::close(wake_fd_); }

void DaliLink::wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void DaliLink::drain_wakes() {
    uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
}

void DaliLink::stop() {
    stopping_ = true;
    wake();
}

bool DaliLink::wait_for_port_or_wake(int port_fd) {
    pollfd fds[2] = {{port_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) >= 0) break;
        if (errno != EINTR) return false;
    }
    if (fds[1].revents & POLLIN) drain_wakes();
    return true;
}

uint8_t DaliLink::take_seq() {
    uint8_t current = seq_.load();
    for (;;) {
        const uint8_t next = current == 255 ? 1 : static_cast<uint8_t>(current + 1);
        if (seq_.compare_exchange_weak(current, next)) return current;
    }
}

bool DaliLink::queue_push(McuRequest request) {
    if (queue_.size() >= mcu_queue_capacity) return false;  // the request and its reply end are dropped here
    queue_.push_back(std::move(request));
    wake();
    return true;
}

McuResult DaliLink::request(uint8_t cmd, std::vector<uint8_t> data) {
    McuRequest req{cmd, std::move(data), {}};
    auto outcome = req.reply.get_future();
    {
        std::lock_guard lock(queue_mutex_);
        if (!queue_push(std::move(req))) return Err{DaliTransportError::queue_full()};
    }
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        return closed_channel();
    }
}

bool DaliLink::sleep_or_stop(std::chrono::milliseconds d) {
    // Tests stop the thread; they never wait out a whole reopen delay. A request
    // queued meanwhile wakes the wait too; it waits on in the queue, which the
    // loop looks at before it waits again.
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        pollfd p{wake_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000))) > 0) drain_wakes();
    }
    return false;
}

std::optional<McuResponse> DaliLink::parse(std::vector<uint8_t>& buffer, std::optional<uint8_t> awaited) {
    for (;;) {
        if (buffer.empty()) return std::nullopt;
        auto start = std::find(buffer.begin(), buffer.end(), mcu_start_byte);
        if (start == buffer.end()) {
            buffer.clear();
            return std::nullopt;
        }
        const auto offset = static_cast<std::size_t>(start - buffer.begin());
        const std::size_t available = buffer.size() - offset;
        if (available < 2 || available < static_cast<std::size_t>(buffer[offset + 1]) + 2) {
            buffer.erase(buffer.begin(), start);
            return std::nullopt;
        }
        const std::size_t len = buffer[offset + 1];
        const std::size_t end = offset + len + 2;
        if (len < 4 || mcu_crc16(std::span<const uint8_t>(buffer).subspan(offset + 2, len - 2)) !=
                           static_cast<uint16_t>(buffer[offset + len] | (buffer[offset + len + 1] << 8))) {
            dali_print("[dali] CRC error in received frame, discarding\n");
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end));
            continue;
        }
        McuResponse frame;
        frame.seq = buffer[offset + 2];
        frame.cmd = buffer[offset + 3];
        frame.data.assign(buffer.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                          buffer.begin() + static_cast<std::ptrdiff_t>(offset + len));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end));
        if (frame.seq != 0) {
            if (awaited && frame.seq == *awaited) return frame;
            dali_print(fmt::format("[dali] Unexpected SEQ 0x{} (waiting for {}), discarding\n", hex_byte(frame.seq),
                                   optional_text(awaited ? std::optional<uint32_t>(*awaited) : std::nullopt)));
            continue;
        }
        handle_unsolicited(frame);
    }
}

void DaliLink::handle_unsolicited(const McuResponse& frame) {
    switch (frame.cmd) {
        case mcu_cmd_bus_event: handle_bus_event(frame); break;
        case mcu_cmd_log: {
            const std::string_view text(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
            if (utf8_valid(text)) dali_print(fmt::format("[dali-mcu] {}\n", text));
            break;
        }
        case mcu_cmd_bus_fault: handle_bus_fault(frame); break;
        case mcu_cmd_boot: handle_boot(frame); break;
        default: dali_print(fmt::format("[dali] Unknown unsolicited CMD 0x{}\n", hex_byte(frame.cmd))); break;
    }
}

void DaliLink::handle_bus_event(const McuResponse& frame) {
    if (frame.data.size() < 2) return;
    const uint8_t channel = frame.data[0];
    const uint8_t bits = frame.data[1];
    const std::span<const uint8_t> bytes = std::span<const uint8_t>(frame.data).subspan(2);
    counters_->of(channel).event_count.fetch_add(1);
    dali_print(fmt::format("[dali] DALI event ch{} {}bit: {}\n", channel, bits, hex_list(bytes)));
    if (bits != 24 || bytes.size() < 3) return;

    auto lookup = [&](uint8_t addr, uint8_t instance) -> std::optional<uint8_t> {
        auto v = model_.get(fmt::format("/dali/conf/ch{}/input/{}/instance{}Type", channel, addr, instance));
        if (!v) return std::nullopt;
        if (v->is_number_unsigned()) return static_cast<uint8_t>(v->get<uint64_t>() & 0xFF);
        if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint8_t>(v->get<int64_t>() & 0xFF);
        return std::nullopt;
    };
    auto event = decode_input_event(bytes[0], bytes[1], bytes[2], lookup);
    if (!event) {
        dali_print(fmt::format("[dali] Unknown event scheme bits: {}{}{}\n", bytes[0] >> 7, (bytes[0] >> 6) & 1, bytes[1] >> 7));
        return;
    }
    auto opt = [](std::optional<uint8_t> v) { return optional_text(v ? std::optional<uint32_t>(*v) : std::nullopt); };
    dali_print(fmt::format("[dali] Input event ch{} scheme={} addr={} type={} inst={} group={} \u2192 {}\n", channel,
                           event->scheme, opt(event->addr), opt(event->frame_type), opt(event->instance),
                           opt(event->group), json::to_compact(event->event)));

    const std::string base = fmt::format("/dali/status/ch{}/input/", channel);
    nlohmann::json record = event->record();
    model_.set(base + "event", record, true);
    const uint32_t id = counters_->event_id_of(channel).fetch_add(1) + 1;
    record["ts"] = now_secs();
    model_.set(fmt::format("{}events/{}", base, id), std::move(record), true);
    model_.set(base + "events/id", static_cast<uint64_t>(id), false);
    if (id > kept_events) model_.set(fmt::format("{}events/{}", base, id - kept_events), nullptr, false);
}

void DaliLink::handle_bus_fault(const McuResponse& frame) {
    if (frame.data.size() < 2) return;
    const uint8_t channel = frame.data[0];
    const uint8_t code = frame.data[1];
    switch (code) {
        case 1: log_dali("Bus short circuit", fmt::format("ch{}: power cut", channel)); break;
        case 2: dali_print(fmt::format("[dali] BUS FAULT ch{}: cleared \u2014 power restored\n", channel)); break;
        case 3: log_dali("Bus overcurrent", fmt::format("ch{}: current exceeded 200 mA, power cut", channel)); break;
        default: log_dali("Bus fault", fmt::format("ch{}: code 0x{}", channel, hex_byte(code))); break;
    }
    const std::string_view state = code == 1 ? "short" : code == 2 ? "ok" : code == 3 ? "overcurrent" : "unknown";
    model_.set(fmt::format("/dali/status/bus/ch{}/bus", channel), std::string(state), false);
}

void DaliLink::handle_boot(const McuResponse& frame) {
    if (frame.data.size() < 3) return;
    const uint8_t major = frame.data[0];
    const uint8_t minor = frame.data[1];
    const std::string_view reason = reset_reason_name(frame.data[2]);
    dali_print(fmt::format("[dali] MCU booted: firmware v{}.{}, reason: {}\n", major, minor, reason));
    model_.set("/dali/status/mcu", {{"firmware", fmt::format("{}.{}", major, minor)}, {"resetReason", std::string(reason)}},
               false);
    for (uint8_t channel = 1; channel <= 2; ++channel) {
        auto power = model_.get(fmt::format("/dali/conf/ch{}/power", channel));
        if (!power || !power->is_boolean() || !power->get<bool>()) continue;
        McuRequest req{mcu_cmd_bus_power, {channel, 1}, {}};  // nobody waits for this answer
        {
            std::lock_guard lock(queue_mutex_);
            (void)queue_push(std::move(req));
        }
        dali_print(fmt::format("[dali] Queued power re-enable for ch{}\n", channel));
    }
}

void DaliLink::run() {
    serial::SerialSettings settings;
    settings.baud_rate = mcu_baud_rate;
    std::array<uint8_t, mcu_read_size> chunk{};
    while (!stopping_) {
        dali_print(fmt::format("[dali] Opening serial port: {}\n", port_path_));
        auto opened = serial::SerialPort::open(port_path_, settings);
        if (!opened) {
            log_dali("Failed to open serial port", fmt::format("{}: {}", port_path_, opened.error().text));
            sleep_or_stop(timing_.reopen_delay);
            continue;
        }
        serial::SerialPort port = std::move(opened).value();
        dali_print("[dali] Serial port opened\n");
        std::vector<uint8_t> buffer;
        buffer.reserve(mcu_rx_buffer_limit + mcu_read_size);
        while (!stopping_) {
            if (buffer.size() > mcu_rx_buffer_limit) {
                dali_print(fmt::format("[dali] Warning: frame buffer overflow ({}), clearing\n", buffer.size()));
                buffer.clear();
            }
            // What the MCU has sent meanwhile, without waiting: the wait below
            // only ends when there is something to read or a request to send.
            auto n = port.read_some(chunk, 0);
            if (n) {
                buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
                (void)parse(buffer, std::nullopt);
            } else if (n.error().kind != serial::SerialErrorKind::TimedOut) {
                log_dali("UART connection lost", n.error().text);
                port.close();
                sleep_or_stop(timing_.reopen_delay);
                break;
            }
            std::optional<McuRequest> next;
            {
                std::lock_guard lock(queue_mutex_);
                if (!queue_.empty()) {
                    next.emplace(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            if (next) {
                next->reply.set_value(transact(port, buffer, *next));
                continue;
            }
            if (n) continue;  // more may be on its way: read again before waiting
            if (!wait_for_port_or_wake(port.native_handle())) {
                log_dali("UART connection lost", last_os_error());
                port.close();
                sleep_or_stop(timing_.reopen_delay);
                break;
            }
        }
    }
}

McuResult DaliLink::transact(serial::SerialPort& port, std::vector<uint8_t>& buffer, const McuRequest& req) {
    const uint8_t seq = take_seq();
    const std::vector<uint8_t> frame = mcu_frame(seq, req.cmd, req.data);
    dali_print(fmt::format("[dali-uart] TX seq={} cmd=0x{} data={} frame={}\n", seq, hex_byte(req.cmd), hex_list(req.data),
                           hex_list(frame)));
    if (auto written = port.write_all(frame); !written)
        return Err{DaliTransportError::port("write failed: " + written.error().text)};

    const auto deadline = std::chrono::steady_clock::now() + timing_.answer_window;
    const auto read_ms = static_cast<uint32_t>(timing_.read_timeout.count());
    std::array<uint8_t, mcu_read_size> chunk{};
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return Err{DaliTransportError::timeout()};
        auto n = port.read_some(chunk, read_ms);
        if (n) {
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        } else if (n.error().kind != serial::SerialErrorKind::TimedOut) {
            return Err{DaliTransportError::port("read failed: " + n.error().text)};
        }
        if (auto answer = parse(buffer, seq)) {
            if (answer->cmd == mcu_cmd_nak && !answer->data.empty())
                return Err{DaliTransportError::nak(answer->data[0])};
            return std::move(*answer);
        }
    }
}

namespace {
std::mutex link_slot_mutex;
std::shared_ptr<DaliLink> link_slot;  // guarded by link_slot_mutex; lives until the process ends
}  // namespace

Status dali_link_start() {
    std::shared_ptr<DaliLink> link;
    {
        std::lock_guard lock(link_slot_mutex);
        if (link_slot) return err("DALI UART already initialized");
        link_slot = std::make_shared<DaliLink>(LinkConfig{});
        link = link_slot;
    }
    spawn_named("dali-uart", [link] { link->run(); }).detach();
    return {};
}

McuResult dali_mcu_request(uint8_t cmd, std::vector<uint8_t> data) {
    std::shared_ptr<DaliLink> link;
    {
        std::lock_guard lock(link_slot_mutex);
        link = link_slot;
    }
    if (!link) return Err{DaliTransportError::port("DALI UART not initialized")};
    return link->request(cmd, std::move(data));
}

}  // namespace tavik::dali

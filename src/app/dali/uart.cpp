// The microcontroller link (the MCU's serial frames, its thread and its
// requests); DALI's own forward frames are dali/cmd.cpp's.
#include "dali/uart.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/sys_path.hpp"
#include "dali/console.hpp"
#include "foundation/hex.hpp"
#include "loggers/logger.hpp"
#include "serial/serial_port.hpp"

namespace tavik::dali {

namespace {

// The outcome of a request whose reply end the link dropped unanswered.
McuResult closed_channel() { return Err{DaliTransportError::port("channel closed")}; }

}  // namespace

// The views point to string literals, so they stay valid. Codes outside 1 to 6 all read "unknown",
// which is why to_string prints the number beside the name.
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
    // Reached only by a kind outside the four cases above.
    return {};
}

// Builds start byte, LEN, SEQ, CMD, data and CRC. LEN counts everything behind itself, CRC
// included: 4 data bytes give LEN 8 and a frame of 10 bytes. mcu_frame_parse relies on the same
// count.
std::vector<uint8_t> mcu_frame(uint8_t seq, uint8_t cmd, std::span<const uint8_t> data) {
    // LEN is one byte and holds the data size plus 4, so the data must stay bounded. Longer data
    // is cut here without telling the caller.
    if (data.size() > mcu_max_data) data = data.first(mcu_max_data);
    std::vector<uint8_t> frame;
    frame.reserve(data.size() + 6);
    frame.push_back(mcu_start_byte);
    frame.push_back(static_cast<uint8_t>(data.size() + 4));
    frame.push_back(seq);
    frame.push_back(cmd);
    frame.insert(frame.end(), data.begin(), data.end());
    // The CRC starts at SEQ; the start byte and LEN are not covered. It goes out low byte first.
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

// Needs at least 10 bytes. The currents are read only from 14 bytes on; with 10 to 13 they keep
// their default.
std::optional<McuStatus> decode_mcu_status(std::span<const uint8_t> d) {
    if (d.size() < 10) return std::nullopt;
    McuStatus s;
    s.power = {d[0] != 0, d[1] != 0};
    s.bus_state = {d[2], d[3]};
    s.firmware_major = d[4];
    s.firmware_minor = d[5];
    // Big-endian, unlike the CRC of the frame: 00 01 51 80 gives 86400.
    s.uptime = static_cast<uint32_t>(d[6]) << 24 | static_cast<uint32_t>(d[7]) << 16 | static_cast<uint32_t>(d[8]) << 8 | d[9];
    if (d.size() >= 14) {
        s.current_ma = {static_cast<uint16_t>(d[10] << 8 | d[11]), static_cast<uint16_t>(d[12] << 8 | d[13])};
    }
    return s;
}

// One set of counters for the whole process, shared by each link whose config names none of its
// own.
DaliBusCounters& dali_bus_counters() {
    static DaliBusCounters counters;
    return counters;
}

// Each setting left empty in the config gets its default. The environment is taken whole or not at
// all: without a get function, its print and log are replaced too.
DaliLink::DaliLink(LinkConfig config)
    : port_path_(config.port_path.empty() ? sys_path(dali_port) : std::move(config.port_path)),
      timing_(config.timing),
      env_(config.env.get ? std::move(config.env) : dali_device_env()),
      counters_(config.counters ? config.counters : &dali_bus_counters()),
      open_(config.open ? std::move(config.open) : OpenMcuLine(open_mcu_line)),
      worker_(*this, {.name = "dali-uart", .capacity = mcu_queue_capacity}) {
    // Room for a buffer at its limit plus one read, so the append that follows clear_overflow in
    // read_port does not reallocate.
    buffer_.reserve(mcu_rx_buffer_limit + mcu_read_size);
}

// The worker calls back into this object, so it is stopped before the members go away.
DaliLink::~DaliLink() { worker_.stop(); }

Status DaliLink::start() { return worker_.start(); }

void DaliLink::run() { worker_.run(); }

void DaliLink::stop() { worker_.stop(); }

// Gives the current number and moves on, from 255 to 1. Zero is skipped because parse takes SEQ 0
// for a frame the MCU sent unasked. When another thread gets in first, the exchange reloads
// current and next is worked out again.
uint8_t DaliLink::take_seq() {
    uint8_t current = seq_.load();
    for (;;) {
        const uint8_t next = current == 255 ? 1 : static_cast<uint8_t>(current + 1);
        if (seq_.compare_exchange_weak(current, next)) return current;
    }
}

bool DaliLink::queue_push(McuRequest request) {
    // On Full the request stays in the argument and its reply end closes with it.
    return worker_.post(std::move(request)) == PushResult::Queued;
}

// Blocks until on_command sends the outcome, so it must not be called on the link's own thread,
// which is the one that answers. A full queue fails at once.
McuResult DaliLink::request(uint8_t cmd, std::vector<uint8_t> data) {
    auto [reply, outcome] = McuReply::make();
    if (!queue_push(McuRequest{cmd, std::move(data), std::move(reply)})) return Err{DaliTransportError::queue_full()};
    auto result = outcome.receive();
    if (!result) return closed_channel();
    return std::move(*result);
}

// Looks at no more than one frame and changes nothing; consumed tells the caller how many bytes to
// drop. Two stray bytes before a frame with LEN 8 give offset 2 and consumed 12.
McuFrameVerdict mcu_frame_parse(std::span<const uint8_t> buffer) {
    McuFrameVerdict v;
    const auto start = std::find(buffer.begin(), buffer.end(), mcu_start_byte);
    const auto offset = static_cast<std::size_t>(start - buffer.begin());
    v.consumed = offset;  // all of it when there is no start byte
    const std::size_t available = buffer.size() - offset;
    // An incomplete frame keeps its start byte in the buffer: only the stray bytes before it count
    // as consumed.
    if (available < 2 || available < static_cast<std::size_t>(buffer[offset + 1]) + 2) return v;
    const std::size_t len = buffer[offset + 1];
    v.consumed = offset + len + 2;
    // The length test must come first, since len - 2 and len - 4 would wrap around on a smaller
    // LEN. A bad frame is already consumed in full, so the caller's loop moves on.
    if (len < 4 || mcu_crc16(buffer.subspan(offset + 2, len - 2)) !=
                       static_cast<uint16_t>(buffer[offset + len] | (buffer[offset + len + 1] << 8))) {
        v.kind = McuFrameVerdict::Kind::BadFrame;
        return v;
    }
    v.kind = McuFrameVerdict::Kind::Frame;
    v.frame.seq = buffer[offset + 2];
    v.frame.cmd = buffer[offset + 3];
    const auto data = buffer.subspan(offset + 4, len - 4);
    v.frame.data.assign(data.begin(), data.end());
    return v;
}

// Drops frames until the awaited answer turns up or the bytes run out. With nothing awaited, it
// returns none and only works off the buffer. Bytes behind a matching answer stay for the next
// call.
std::optional<McuResponse> DaliLink::parse(std::vector<uint8_t>& buffer, std::optional<uint8_t> awaited) {
    for (;;) {
        McuFrameVerdict v = mcu_frame_parse(buffer);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(v.consumed));
        if (v.kind == McuFrameVerdict::Kind::NeedMore) return std::nullopt;
        if (v.kind == McuFrameVerdict::Kind::BadFrame) {
            env_.print("[dali] CRC error in received frame, discarding\n");
            continue;
        }
        if (v.frame.seq == 0) {
            handle_unsolicited(v.frame);
            continue;
        }
        // A late answer to a request that timed out carries an older SEQ, so it is discarded below
        // and not taken for the current one.
        if (awaited && v.frame.seq == *awaited) return std::move(v.frame);
        env_.print(fmt::format("[dali] Unexpected SEQ 0x{} (waiting for {}), discarding\n", hex_byte(v.frame.seq),
                               optional_text(awaited ? std::optional<uint32_t>(*awaited) : std::nullopt)));
    }
}

int DaliLink::descriptor() { return line_ ? line_->descriptor() : -1; }

// A deadline exists only while the port is closed; it is the time of the next attempt to open it.
std::optional<WorkerInstant> DaliLink::next_deadline() {
    if (line_) return std::nullopt;
    return open_at_;
}

void DaliLink::on_deadline(WorkerInstant now) { open_port(now); }

Result<std::unique_ptr<serial::SerialLine>, serial::SerialError> open_mcu_line(const std::string& path) {
    serial::SerialSettings settings;
    settings.baud_rate = mcu_baud_rate;
    auto opened = serial::SerialPort::open(path, settings);
    if (!opened) return Err{std::move(opened.error())};
    return serial::port_line(std::move(opened).value());
}

void DaliLink::open_port(WorkerInstant now) {
    env_.print(fmt::format("[dali] Opening serial port: {}\n", port_path_));
    auto opened = open_(port_path_);
    if (!opened) {
        env_.log("Failed to open serial port", fmt::format("{}: {}", port_path_, opened.error().text));
        open_at_ = now + timing_.reopen_delay;
        return;
    }
    line_ = std::move(opened).value();
    // Half a frame from the previous connection must not be joined to new bytes.
    buffer_.clear();
    env_.print("[dali] Serial port opened\n");
}

// Closing the line makes descriptor() give -1 and next_deadline() give the reopen time, so
// on_deadline retries after the delay.
void DaliLink::lose_port(std::string detail) {
    env_.log("UART connection lost", std::move(detail));
    line_.reset();
    buffer_.clear();
    open_at_ = WorkerClock::now() + timing_.reopen_delay;
}

void DaliLink::clear_overflow() {
    if (buffer_.size() <= mcu_rx_buffer_limit) return;
    env_.print(fmt::format("[dali] Warning: frame buffer overflow ({}), clearing\n", buffer_.size()));
    buffer_.clear();
}

// One read a pass: when more is waiting, the worker's next wait ends at once,
// and a queued request gets its turn in between.
void DaliLink::on_readable() { read_port(); }

void DaliLink::read_port() {
    if (!line_) return;
    clear_overflow();
    // A zero timeout: the read takes what is there, and finding nothing is not an error.
    std::array<uint8_t, mcu_read_size> chunk{};
    auto n = line_->read(chunk, serial::LineDuration::zero());
    if (n) {
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    } else if (n.error().kind != serial::SerialErrorKind::TimedOut) {
        lose_port(n.error().text);
        return;
    }
    // Also bytes that came behind the last answer: a frame there is the MCU's own.
    if (!buffer_.empty()) (void)parse(buffer_, std::nullopt);
}

void DaliLink::on_command(McuRequest request) {
    clear_overflow();
    McuResult outcome = transact(request);
    if (request.reply) request.reply->send(std::move(outcome));
}

// Sends one frame and waits for its answer on the link thread, so a single SEQ is awaited at a
// time.
McuResult DaliLink::transact(const McuRequest& req) {
    const uint8_t seq = take_seq();
    const std::vector<uint8_t> frame = mcu_frame(seq, req.cmd, req.data);
    env_.print(fmt::format("[dali-uart] TX seq={} cmd=0x{} data={} frame={}\n", seq, hex_byte(req.cmd), hex_list(req.data),
                           hex_list(frame)));
    if (auto written = line_->write(frame); !written)
        return Err{DaliTransportError::port("write failed: " + written.error().text)};

    // Reads wake on bytes or at the end of the window, never in between.
    const serial::LineInstant deadline = line_->now() + timing_.answer_window;
    std::array<uint8_t, mcu_read_size> chunk{};
    for (;;) {
        // The deadline is fixed once after the write, so unsolicited or mismatched frames do not
        // extend the window.
        if (line_->now() >= deadline) return Err{DaliTransportError::timeout()};
        auto n = line_->read_until(chunk, deadline);
        if (n) {
            // An answer may come in pieces; they gather in buffer_ until parse finds a whole
            // frame.
            buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        } else if (n.error().kind != serial::SerialErrorKind::TimedOut) {
            return Err{DaliTransportError::port("read failed: " + n.error().text)};
        }
        if (auto answer = parse(buffer_, seq)) {
            // A NAK without a code byte is passed on as an ordinary response.
            if (answer->cmd == link_frame_nak && !answer->data.empty())
                return Err{DaliTransportError::nak(answer->data[0])};
            return std::move(*answer);
        }
    }
}

namespace {
std::mutex link_slot_mutex;
// Guarded by link_slot_mutex. Never destroyed: the link thread runs until the
// process ends and is not joined on the way out.
std::shared_ptr<DaliLink>& link_slot() {
    static auto* slot = new std::shared_ptr<DaliLink>;
    return *slot;
}
}  // namespace

// Creates the process-wide link once; later calls get an error. The lock is held through start(),
// so a concurrent dali_mcu_request waits for it.
Status dali_link_start() {
    std::lock_guard lock(link_slot_mutex);
    if (link_slot()) return err("DALI UART already initialized");
    link_slot() = std::make_shared<DaliLink>(LinkConfig{});
    return link_slot()->start();
}

McuResult dali_mcu_request(uint8_t cmd, std::vector<uint8_t> data) {
    std::shared_ptr<DaliLink> link;
    {
        // Only the pointer is copied under the lock. Holding it during the blocking request would
        // make other callers wait for each answer instead of queueing.
        std::lock_guard lock(link_slot_mutex);
        link = link_slot();
    }
    if (!link) return Err{DaliTransportError::port("DALI UART not initialized")};
    return link->request(cmd, std::move(data));
}

}  // namespace tavik::dali

#pragma once
// The microcontroller link: the serial line to the bus-interface
// microcontroller (MCU) that drives the two DALI lines, and nothing of DALI's
// own commands (those are the forward frames of dali/cmd.hpp, which travel
// inside this link's forward requests). Link frames: AA LEN SEQ CMD DATA..
// CRClo CRChi, LEN = DATA + 4, the CRC-16/MODBUS over SEQ, CMD and DATA; CMD
// is the link frame's type (link_frame_*), never a DALI command. One thread
// owns the port and sends one request at a time; requesters wait for their
// answer on a one-shot reply.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <foundation/channel.hpp>
#include <foundation/device_worker.hpp>

#include "common/device_env.hpp"
#include "common/result.hpp"
#include "foundation/crc16.hpp"
#include "serial/serial_line.hpp"

namespace tavik::dali {

inline constexpr std::string_view dali_port = "/dev/ttyS7";
inline constexpr uint32_t mcu_baud_rate = 115200;
inline constexpr std::size_t mcu_queue_capacity = 64;
inline constexpr std::size_t mcu_rx_buffer_limit = 1024;
inline constexpr std::size_t mcu_read_size = 256;
inline constexpr std::size_t mcu_max_data = 251;

inline constexpr uint8_t mcu_start_byte = 0xAA;
// The CMD byte of a link frame: what the frame asks of the MCU, or what it reports.
inline constexpr uint8_t link_frame_forward16 = 0x01;
inline constexpr uint8_t link_frame_forward24 = 0x02;
inline constexpr uint8_t link_frame_bus_power = 0x10;
inline constexpr uint8_t link_frame_status = 0x11;
inline constexpr uint8_t link_frame_bus_event = 0x82;
inline constexpr uint8_t link_frame_status_answer = 0x83;
inline constexpr uint8_t link_frame_log = 0x84;
inline constexpr uint8_t link_frame_bus_fault = 0x85;
inline constexpr uint8_t link_frame_boot = 0x86;
inline constexpr uint8_t link_frame_ack = 0xFE;
inline constexpr uint8_t link_frame_nak = 0xFF;

// The link's timings; production uses these, tests shorten them. Between
// requests the link waits for bytes from the MCU or a queued request, without a
// time limit; while a request is in flight, for bytes or the end of its window;
// while the port is closed, for the next attempt to open it.
struct LinkTiming {
    std::chrono::milliseconds reopen_delay{5000};
    std::chrono::milliseconds answer_window{200};
};

struct McuResponse {
    uint8_t seq = 0;
    uint8_t cmd = 0;
    std::vector<uint8_t> data;
};

struct DaliTransportError {
    enum class Kind : uint8_t { Port, Nak, QueueFull, Timeout };
    Kind kind = Kind::Port;
    std::string text;  // Port
    uint8_t code = 0;  // Nak

    static DaliTransportError port(std::string text) { return {Kind::Port, std::move(text), 0}; }
    static DaliTransportError nak(uint8_t code) { return {Kind::Nak, {}, code}; }
    static DaliTransportError queue_full() { return {Kind::QueueFull, {}, 0}; }
    static DaliTransportError timeout() { return {Kind::Timeout, {}, 0}; }
    // "port error: ...", "NAK: bus busy (0x05)", "command queue full", "timeout".
    std::string to_string() const;
};

// "unknown command", ... "flash write failed"; "unknown" for any other code.
std::string_view nak_name(uint8_t code);

// The status answer (CMD 0x83): at least 10 data bytes.
struct McuStatus {
    std::array<bool, 2> power{};
    std::array<uint8_t, 2> bus_state{};  // codes, see mcu_bus_state_name
    uint8_t firmware_major = 0;
    uint8_t firmware_minor = 0;
    uint32_t uptime = 0;                      // seconds
    std::array<uint16_t, 2> current_ma{};     // 0 unless the answer has 14 bytes
};
std::optional<McuStatus> decode_mcu_status(std::span<const uint8_t> data);
// "ok", "stuck_low", "stuck_high", "not_powered", "short", "overcurrent"; "unknown".
std::string_view mcu_bus_state_name(uint8_t code);

using McuResult = Result<McuResponse, DaliTransportError>;

using McuReply = OneShot<McuResult>;

struct McuRequest {
    uint8_t cmd = 0;
    std::vector<uint8_t> data;
    // None when nobody waits for the answer; a dropped receiver only loses the outcome.
    std::optional<McuReply::Sender> reply;
};

// One step over the front of a receive buffer, without output or model: what
// to drop from the front, and whether that was a whole frame, a frame to
// discard (LEN below 4 or a CRC mismatch) or nothing yet (bytes before a start
// byte, or a frame still arriving).
struct McuFrameVerdict {
    enum class Kind : uint8_t { NeedMore, Frame, BadFrame };
    Kind kind = Kind::NeedMore;
    std::size_t consumed = 0;
    McuResponse frame;  // Frame only
};
McuFrameVerdict mcu_frame_parse(std::span<const uint8_t> buffer);

// The link's CRC-16/MODBUS over SEQ, CMD and DATA.
inline uint16_t mcu_crc16(std::span<const uint8_t> bytes) { return crc16_modbus(bytes); }
// The whole frame for SEQ, CMD and DATA (at most 251 data bytes).
std::vector<uint8_t> mcu_frame(uint8_t seq, uint8_t cmd, std::span<const uint8_t> data);

// Per-channel traffic counters, only ever incremented.
struct ChannelCounters {
    std::atomic<uint32_t> tx_count{0};
    std::atomic<uint32_t> rx_count{0};
    std::atomic<uint32_t> collisions{0};
    std::atomic<uint32_t> bus_errors{0};
    std::atomic<uint32_t> timeouts{0};
    std::atomic<uint32_t> event_count{0};
};

struct DaliBusCounters {
    std::array<ChannelCounters, 2> channels;
    // The last input-event id per channel byte (the first event gets 1). Each
    // byte writes its events under its own ch{n} path, so each keeps its own
    // ids: with a shared count, the entry 20 ids back could belong to another
    // path and the lists would grow without end.
    std::array<std::atomic<uint32_t>, 256> last_event_id{};

    // Channel byte 0 or 1 counts for channel 1, anything higher for channel 2.
    ChannelCounters& of(uint8_t channel_byte) { return channels[channel_byte <= 1 ? 0 : 1]; }
    std::atomic<uint32_t>& event_id_of(uint8_t channel_byte) { return last_event_id[channel_byte]; }
};

// The process-wide counters published by the runtime.
DaliBusCounters& dali_bus_counters();

// Opens the line to the MCU on a path: the line, or the port's error.
using OpenMcuLine =
    std::function<Result<std::unique_ptr<serial::SerialLine>, serial::SerialError>(const std::string& path)>;
// The serial port at 115200 8N1.
Result<std::unique_ptr<serial::SerialLine>, serial::SerialError> open_mcu_line(const std::string& path);

struct LinkConfig {
    std::string port_path;  // empty: "/dev/ttyS7" under the root prefix
    LinkTiming timing;
    DeviceEnv env;           // empty functions: dali_device_env()
    DaliBusCounters* counters = nullptr;  // nullptr: the process-wide ones
    OpenMcuLine open;        // empty: open_mcu_line
};

// The link's device: thread "dali-uart" is a device worker whose commands are
// the requests. While the port is closed, requests wait queued and the worker
// sleeps until the next attempt to open it; while it is open, the worker
// sleeps until the port has bytes or a request is queued, and carries out one
// request at a time, waiting for its answer within the window, with a read of
// the port before each.
class DaliLink final : private DeviceHandler<McuRequest> {
public:
    explicit DaliLink(LinkConfig config);
    DaliLink(const DaliLink&) = delete;
    DaliLink& operator=(const DaliLink&) = delete;
    ~DaliLink() override;

    // Sends one request and waits for its outcome. Call from a plain thread,
    // never from the model's dispatcher or an asynchronous worker: the link
    // thread may itself be waiting for the model's callbacks.
    McuResult request(uint8_t cmd, std::vector<uint8_t> data);

    // Appends a request when fewer than the capacity are waiting and wakes the
    // link thread; otherwise the request is dropped with its reply end and the
    // result is false. Never waits.
    bool queue_push(McuRequest request);

    // Starts thread "dali-uart"; the system's error when it cannot be created.
    Status start();
    // The thread's body on the calling thread (tests): owns the port, the
    // receive buffer and all frame parsing, writes the model with the waiting
    // set, prints and logs through its environment; never waits for a requester, so a requester must never be
    // a model callback. Returns only after stop(); production never stops it.
    void run();
    // Ends the thread after its current request; requests still queued are
    // dropped unanswered.
    void stop();
    // Passes of the thread so far (tests: a link that spins shows many).
    std::uint64_t passes() const { return worker_.passes(); }

    // Consumes complete frames from the front of the buffer (mcu_frame_parse),
    // handles the ones the MCU sends on its own, and returns the first one
    // carrying the awaited SEQ; the bytes after it stay in the buffer.
    std::optional<McuResponse> parse(std::vector<uint8_t>& buffer, std::optional<uint8_t> awaited);

    // The next SEQ: 1..255, never 0.
    uint8_t take_seq();

    DaliBusCounters& counters() { return *counters_; }

private:
    // The worker's side: requests are taken only while the port is open.
    void on_command(McuRequest request) override;
    int descriptor() override;
    void on_readable() override;
    std::optional<WorkerInstant> next_deadline() override;
    void on_deadline(WorkerInstant now) override;
    bool accepting() override { return line_ != nullptr; }
    // A read before each request, as between requests: what the MCU sent on
    // its own meanwhile is handled before the next request goes out, and a
    // port found lost keeps the requests queued until it is open again.
    void before_command() override { read_port(); }
    // One read of what is waiting (no wait), then the frames in the buffer; a
    // read error other than a time-out loses the port.
    void read_port();

    void handle_unsolicited(const McuResponse& frame);
    void handle_bus_event(const McuResponse& frame);
    void handle_bus_fault(const McuResponse& frame);
    void handle_boot(const McuResponse& frame);
    void open_port(WorkerInstant now);
    void clear_overflow();
    // One request over the open port, its answer read into the buffer.
    McuResult transact(const McuRequest& request);
    void lose_port(std::string detail);

    std::string port_path_;
    LinkTiming timing_;
    DeviceEnv env_;
    DaliBusCounters* counters_;
    OpenMcuLine open_;
    std::atomic<uint8_t> seq_{1};
    // The worker thread's own: the open port's line (none while closed), what
    // it has sent and no frame has taken yet, and the next attempt to open it.
    std::unique_ptr<serial::SerialLine> line_;
    std::vector<uint8_t> buffer_;
    WorkerInstant open_at_{};  // the first attempt is due at once
    // Last: stopped and joined before the state above goes.
    DeviceWorker<McuRequest> worker_;
};

// Creates the process-wide link and starts "dali-uart"; "DALI UART already
// initialized" when it exists, the system's error when the thread cannot be
// created.
Status dali_link_start();
// A request through the process-wide link; port error "DALI UART not
// initialized" before dali_link_start.
McuResult dali_mcu_request(uint8_t cmd, std::vector<uint8_t> data);

}  // namespace tavik::dali

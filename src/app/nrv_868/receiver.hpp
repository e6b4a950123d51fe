#pragma once
// The 868 MHz receivers: one thread "nrv-868" per entry of "/nrv868/conf",
// each framing its serial port's bytes into packets by timing and writing one
// status object per sender under "/nrv868/status/{address}".
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <foundation/device_worker.hpp>

#include "common/device_env.hpp"
#include "json/record.hpp"
#include "nrv_868/packet.hpp"
#include "serial/serial_line.hpp"

namespace tavik::nrv868 {

struct Nrv868 {
    std::string port;
};
constexpr auto json_record(const Nrv868*) { return json::record("Nrv868", json::field<&Nrv868::port>("port")); }

// Senders published under "/nrv868/status": anyone with a radio can make up
// addresses (16 million exist), so past this many a new sender takes the
// place of the one heard longest ago, and real sensors, which send every few
// minutes, keep theirs.
inline constexpr std::size_t kMaxSenders = 256;
// A flood of made-up senders replaces one on every packet: the console hears
// of it at most once a minute.
inline constexpr std::chrono::seconds kReplacedReportEvery{60};

// The senders published so far, shared by every receiver thread.
class SenderTable {
public:
    explicit SenderTable(std::size_t capacity = kMaxSenders,
                         std::chrono::milliseconds report_every = kReplacedReportEvery)
        : capacity_(std::max<std::size_t>(capacity, 1)), report_every_(report_every) {}

    struct Heard {
        std::optional<uint32_t> replaced;  // the sender forgotten to make room
        bool report = false;               // the first replacement since the last report's interval
        uint64_t replaced_total = 0;       // senders replaced so far
    };
    // Records a packet of `address` heard at `now`.
    Heard hear(uint32_t address, WorkerInstant now);
    std::size_t capacity() const { return capacity_; }

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::chrono::milliseconds report_every_;
    // Sender -> the order of its last packet (a larger number: heard later).
    std::unordered_map<uint32_t, uint64_t> last_heard_;
    uint64_t packets_ = 0;
    uint64_t replaced_ = 0;
    std::optional<WorkerInstant> reported_at_;
};

struct ReceiverTimings {
    uint32_t quiet_ms = 100;                    // a quiet line this long ends a packet
    std::chrono::milliseconds backoff{10'000};  // after a failed open or read
};

// Opens a receiver's port: the line, or the port's error.
using OpenReceiverLine =
    std::function<Result<std::unique_ptr<serial::SerialLine>, serial::SerialError>(const std::string& port)>;
// The port at 115200 8N1, not claimed.
Result<std::unique_ptr<serial::SerialLine>, serial::SerialError> open_receiver_port(const std::string& port);

// "nrv-868", one per receiver. Owns its port and the packet being framed; may
// write the model and the console. It waits for its port's bytes, the quiet
// gap that ends a packet, or the back-off before the port is opened again;
// nothing is ever queued to it. Between packets it sleeps on the port.
class ReceiverHandler final : public DeviceHandler<std::monostate> {
public:
    ReceiverHandler(std::string port, ReceiverTimings timings, DeviceEnv env, OpenReceiverLine open,
                    std::shared_ptr<SenderTable> senders);
    void on_command(std::monostate) override {}
    int descriptor() override { return line_ ? line_->descriptor() : -1; }
    void on_readable() override;
    std::optional<WorkerInstant> next_deadline() override { return due_; }
    void on_deadline(WorkerInstant now) override;

private:
    void open_port();
    void close_port(bool failed);

    std::string port_;
    ReceiverTimings timings_;
    DeviceEnv env_;
    OpenReceiverLine open_;
    std::shared_ptr<SenderTable> senders_;
    std::unique_ptr<serial::SerialLine> line_;
    std::array<uint8_t, kBufferSize> buffer_{};
    std::size_t count_ = 0;
    // Closed: when to open the port. Open: when the quiet gap ends the packet.
    std::optional<WorkerInstant> due_;
};

struct ReceiverOptions {
    ReceiverTimings timings;
    std::size_t max_senders = kMaxSenders;
    std::chrono::milliseconds replaced_report_every = kReplacedReportEvery;
    OpenReceiverLine open = open_receiver_port;
};

// The receivers started from "/nrv868/conf"; destroying it ends their threads.
class Receivers {
public:
    Receivers() = default;
    Receivers(const Receivers&) = delete;
    Receivers& operator=(const Receivers&) = delete;
    ~Receivers();
    std::size_t running() const { return workers_.size(); }
    // Passes the receivers' threads have made (each wake is one).
    std::uint64_t wakes() const {
        std::uint64_t n = 0;
        for (const auto& one : workers_) n += one.worker->passes();
        return n;
    }
    // One error per receiver whose thread could not start (it stays silent).
    const std::vector<std::string>& failures() const { return failures_; }

private:
    friend std::unique_ptr<Receivers> nrv868_start(const DeviceEnv&, const ReceiverOptions&);
    struct One {
        std::unique_ptr<ReceiverHandler> handler;
        std::unique_ptr<DeviceWorker<std::monostate>> worker;
    };
    std::vector<One> workers_;
    std::vector<std::string> failures_;
};

// Called once by the application constructor; never fails it (settings that
// cannot be read are printed and start no receiver; a receiver whose thread
// cannot start stays silent, the others run).
Status nrv868_start();
// Reads "/nrv868/conf" through `env` and starts one receiver per entry; none
// (and the message) when the settings cannot be read.
std::unique_ptr<Receivers> nrv868_start(const DeviceEnv& env, const ReceiverOptions& options);

}  // namespace tavik::nrv868

#pragma once
// The BACnet/IP client: one device worker "bacnet" owns the UDP socket, the
// device list and the invoke ID; it discovers object lists, polls every object
// with ReadPropertyMultiple and writes present values queued by the model
// callback. The callback runs on the model's dispatcher thread and only checks
// the value and queues it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "bacnet/packets.hpp"
#include "bacnet/settings.hpp"
#include "bacnet/writes.hpp"
#include "bacnet_codec/message.hpp"
#include "common/log_limiter.hpp"
#include "common/result.hpp"
#include "foundation/device_worker.hpp"
#include "json/json.hpp"
#include "statra/store.hpp"

namespace tavik::bacnet {

// Devices recorded under "/bacnet/status/found": anyone on the network can
// announce new ids (4 million exist), so past this many they are only counted.
inline constexpr std::size_t kMaxFoundDevices = 1000;
// Datagrams that are not the awaited answer are printed at most this many per
// second; one line then tells how many were not.
inline constexpr std::uint32_t kStrayPrintsPerSecond = 10;

struct ClientOptions {
    std::string bind_address = "0.0.0.0";
    std::string broadcast_address = "255.255.255.255";
    std::uint16_t port = 47808;
    // Without a device still to discover, a global Who-Is goes out at most this often.
    std::chrono::milliseconds whois_interval{10000};
    std::chrono::milliseconds cycle_sleep{25};
    std::chrono::milliseconds device_sleep{20};
    std::chrono::milliseconds object_sleep{5};
    std::chrono::milliseconds list_timeout{500};
    std::chrono::milliseconds values_timeout{500};
    std::chrono::milliseconds write_timeout{1000};
    std::chrono::milliseconds write_retry_sleep{200};
    std::size_t waiting_writes_per_device = kWaitingWritesPerDevice;
};

// One per subscribed present value, shared with the model library.
struct BacnetWriteContext {
    std::uint32_t object_type = 0;
    std::uint32_t instance = 0;
    DeviceAddress address;
    std::size_t device = 0;  // the device entry's index: whose turn takes the write
    std::string device_id;   // its `id`, for the console
    std::shared_ptr<WriteQueue> writes;
};

enum class ReceiveMode { ObjectList, PropertyValues, WriteAck };

struct ReceiveNothing {};
struct ReceiveAcknowledged {};
using ReceiveResult =
    std::variant<ReceiveNothing, std::vector<bacnet_codec::ObjectId>, json::Value, ReceiveAcknowledged>;

// The worker's handler. Its thread owns the socket, the devices and the invoke
// ID, and takes the writes waiting for a device in that device's turn; it may
// call the model's waiting set and the console, and it never waits for the
// model's callbacks or anyone's answer but a device's (each exchange waits on
// the socket up to its time-out). Between turns it sleeps until the next one is
// due: a cycle starts 25 ms after the last one ended, its device turns 20 ms
// apart; with no device to poll the next cycle is the next Who-Is. Writes wake
// nothing: they wait for their device's turn, which comes at a deadline.
class Client final : public DeviceHandler<std::monostate> {
public:
    struct Device {
        BacnetDevice settings;
        DeviceAddress address;
        std::vector<bacnet_codec::ObjectId> objects;
    };

    // Binds the socket; the error is the operating system's text.
    static Result<std::unique_ptr<Client>> open(std::vector<BacnetDevice> devices, ClientOptions options);
    ~Client();

    // Where the model callback queues the writes of this client's devices.
    const std::shared_ptr<WriteQueue>& writes() const { return writes_; }

    void on_command(std::monostate /*nothing*/) override {}
    std::optional<WorkerInstant> next_deadline() override { return next_turn_at_; }
    void on_deadline(WorkerInstant now) override;
    std::uint8_t invoke_id() const { return invoke_id_; }
    std::size_t found_recorded() const { return found_ids_.size(); }
    // Announcements of new devices refused once the found list was full.
    std::uint64_t found_left_out() const { return found_left_out_; }

    // Waits for the answer to one request until a monotonic deadline.
    ReceiveResult receive(ReceiveMode mode, std::chrono::milliseconds timeout, std::uint8_t invoke_id,
                          const DeviceAddress& from);

private:
    Client(int fd, std::vector<Device> devices, ClientOptions options);
    void send(const std::vector<std::uint8_t>& datagram, const std::optional<std::array<std::uint8_t, 4>>& to);
    void start_cycle(WorkerInstant now);
    void device_turn(std::size_t index);
    void discover(std::size_t index);
    void send_waiting_writes(std::size_t index);
    void poll_objects(Device& d);
    // True when the device acknowledged it.
    bool write(const BacnetWriteRequest& r);
    using StrayPrint = std::function<void(std::string_view)>;
    void note_other(std::span<const std::uint8_t> datagram, const std::optional<std::array<std::uint8_t, 4>>& ip,
                    std::uint16_t port, const StrayPrint& print);
    static void print_strays_left_out(std::uint64_t count);
    void next_invoke_id() { invoke_id_ = static_cast<std::uint8_t>(invoke_id_ + 1); }

    int fd_;
    std::vector<Device> devices_;
    ClientOptions options_;
    std::shared_ptr<WriteQueue> writes_;
    // The count of replaced writes the model shows.
    std::uint64_t merged_published_ = 0;
    // The turn due next: the cycle's start (Who-Is) or the turn of devices_[next_device_].
    WorkerInstant next_turn_at_{};
    std::size_t next_device_ = 0;
    bool cycle_started_ = false;
    std::uint8_t invoke_id_ = 0;
    std::chrono::steady_clock::time_point last_whois_{};
    bool whois_sent_ = false;
    std::unordered_set<std::uint32_t> found_ids_;
    std::uint64_t found_left_out_ = 0;
    LogLimiter stray_prints_{kStrayPrintsPerSecond, std::chrono::seconds(1)};
};

// The model callback of the PresentValue paths.
void bacnet_model_event(const std::string& path, const json::Value& old_value, const json::Value& new_value,
                        const statra::ChangeOrigin& origin, const statra::Context& context);

// Publishes a value under "/bacnet/status" (merged key by key, origin System).
void bacnet_publish_status(json::Value value);

// The constructor's step: reads "/bacnet/devices", binds the socket and starts
// the worker "bacnet" (a thread that cannot start is the error). Tests set
// TAVIK_BACNET_BIND and TAVIK_BACNET_BROADCAST.
Status bacnet_start();

}  // namespace tavik::bacnet

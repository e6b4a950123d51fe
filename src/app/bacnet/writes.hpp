#pragma once
// Present values on their way from the model to the devices: checked for the
// object's type where they are written, then waiting for their device's turn.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bacnet/packets.hpp"
#include "bacnet_codec/message.hpp"
#include "common/result.hpp"
#include "json/json.hpp"

namespace tavik::bacnet {

// The writes waiting for one device: every change, in order, so that a pulse
// (true, then false) or a switch-back reaches the device as written. Past this
// many, a newer value of an object replaces the one of it that waits. A device
// takes them all in its turn, so the bound is also how long a turn can take:
// 64 writes to a device answering in 50 ms take about 3 s.
inline constexpr std::size_t kWaitingWritesPerDevice = 64;

// Where a writer sees how many values were replaced while they waited.
inline constexpr const char* kWritesMergedKey = "writesMerged";

struct BacnetWriteRequest {
    std::uint32_t object_type = 0;
    std::uint32_t instance = 0;
    // Already converted for the object's present value: a value its type
    // refuses never waits.
    bacnet_codec::ApplicationDataValue value;
    DeviceAddress address;
    bool same_object(const BacnetWriteRequest& other) const {
        return object_type == other.object_type && instance == other.instance;
    }
};

// The present value of an object type for a model value; the error is the
// refusal's console line.
Result<bacnet_codec::ApplicationDataValue> present_value_for(std::uint32_t object_type, const json::Value& value);

// The writes of every device entry (by its index in the settings), shared by
// the model callback, which adds, and the client's thread, which takes them in
// the device's turn. Thread-safe; never waits but for its own lock.
class WriteQueue {
public:
    explicit WriteQueue(std::size_t devices, std::size_t bound = kWaitingWritesPerDevice);

    enum class Outcome {
        Queued,  // behind every write waiting for the device
        Merged,  // past the bound: it replaced the waiting value of its object
        Closed,  // the client has gone
    };
    struct Pushed {
        Outcome outcome = Outcome::Queued;
        // The first replacement since the device's writes were last under the
        // bound: worth one line where the writer looks.
        bool overflow_began = false;
        std::size_t waiting = 0;  // the device's writes waiting after this one
    };
    // Past the bound an object with no value waiting still gets its place, so
    // a device never holds more than the bound plus one per object.
    Pushed push(std::size_t device, BacnetWriteRequest request);
    // The device's oldest waiting write.
    std::optional<BacnetWriteRequest> pop(std::size_t device);
    std::size_t waiting(std::size_t device) const;
    // Values replaced so far, on every device.
    std::uint64_t merged() const;
    // Later pushes answer Closed.
    void close();

private:
    struct Device {
        std::deque<BacnetWriteRequest> writes;
        bool overflowing = false;
    };
    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    std::size_t bound_;
    std::uint64_t merged_ = 0;
    bool closed_ = false;
};

}  // namespace tavik::bacnet

#include "bacnet/writes.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "bacnet_codec/names.hpp"

namespace tavik::bacnet {

namespace bc = bacnet_codec;

Result<bc::ApplicationDataValue> present_value_for(std::uint32_t object_type, const json::Value& v) {
    const auto wrong_type = [&v](const char* expected) {
        return err(fmt::format("[bacnet] Error to send packet to device. Wrong Data Type, expected {}, got {}", expected,
                               json::to_compact(v)));
    };
    switch (object_type) {
    case 2:
        if (v.is_number()) return bc::ApplicationDataValue{static_cast<float>(v.get<double>())};
        return wrong_type("float");
    case 5:
        if (v.is_boolean())
            return bc::ApplicationDataValue{bc::Enumerated{bc::Enumerated::Kind::Binary, v.get<bool>() ? 1u : 0u}};
        return wrong_type("bool");
    case 19:
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))
            return bc::ApplicationDataValue{v.get<std::uint64_t>()};
        return wrong_type("unsigned");
    default:
        return err(fmt::format("[bacnet] Error to send packet to device. Object type {} not implemented yet!",
                               bc::object_type_full_name(object_type)));
    }
}

WriteQueue::WriteQueue(std::size_t devices, std::size_t bound) : devices_(devices), bound_(bound) {}

WriteQueue::Pushed WriteQueue::push(std::size_t device, BacnetWriteRequest request) {
    std::lock_guard lock(mutex_);
    if (closed_ || device >= devices_.size()) return {Outcome::Closed};
    Device& d = devices_[device];
    Pushed pushed;
    if (d.writes.size() >= bound_) {
        // The object's newest waiting value gives way, and this one goes to
        // the back: what the device is written stays in the order it came.
        const auto newest = std::find_if(d.writes.rbegin(), d.writes.rend(),
                                         [&request](const BacnetWriteRequest& w) { return w.same_object(request); });
        if (newest != d.writes.rend()) {
            d.writes.erase(std::next(newest).base());
            ++merged_;
            pushed.outcome = Outcome::Merged;
            pushed.overflow_began = !d.overflowing;
            d.overflowing = true;
        }
    }
    d.writes.push_back(std::move(request));
    pushed.waiting = d.writes.size();
    return pushed;
}

std::optional<BacnetWriteRequest> WriteQueue::pop(std::size_t device) {
    std::lock_guard lock(mutex_);
    if (device >= devices_.size()) return std::nullopt;
    Device& d = devices_[device];
    if (d.writes.empty()) return std::nullopt;
    BacnetWriteRequest front = std::move(d.writes.front());
    d.writes.pop_front();
    // Under the bound again: the next replacement is a new overflow.
    if (d.writes.size() < bound_) d.overflowing = false;
    return front;
}

std::size_t WriteQueue::waiting(std::size_t device) const {
    std::lock_guard lock(mutex_);
    return device < devices_.size() ? devices_[device].writes.size() : 0;
}

std::uint64_t WriteQueue::merged() const {
    std::lock_guard lock(mutex_);
    return merged_;
}

void WriteQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

}  // namespace tavik::bacnet

#include "nrv_868/model_binding.hpp"

#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/clock.hpp"
#include "common/console.hpp"

namespace tavik::nrv868 {

bool SenderTable::admit(uint32_t address) {
    std::lock_guard lock(mutex_);
    if (known_.contains(address)) return true;
    if (known_.size() >= capacity_) {
        ++refused_;
        return false;
    }
    known_.insert(address);
    return true;
}

uint64_t SenderTable::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void publish_reading(const Reading& reading, SenderTable& senders) {
    if (!senders.admit(reading.address)) {
        console_out(fmt::format("[nrv868] Sender {} not published: {} senders are ({} packets of new senders left out)\n",
                                reading.address, senders.capacity(), senders.refused()));
        return;
    }
    (void)statra::store_set(fmt::format("/nrv868/status/{}", reading.address), status_value(reading, now_ms()), false,
                            statra::ChangeOrigin::automation());
    console_out(fmt::format("[nrv868] rssi: {}, address: {}\n", rssi_text(reading.rssi), reading.address));
}

}  // namespace tavik::nrv868

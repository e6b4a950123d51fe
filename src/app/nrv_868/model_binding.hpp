#pragma once
// The 868 MHz receivers' model binding: a decoded reading (nrv_868/packet.hpp,
// pure) published as the sender's status object under
// "/nrv868/status/{address}", within the bound on senders.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "nrv_868/packet.hpp"

namespace tavik::nrv868 {

// Senders published under "/nrv868/status": anyone with a radio can make up
// addresses (16 million exist), so past this many new ones are only counted.
inline constexpr std::size_t kMaxSenders = 256;

// The senders published so far, shared by every receiver thread.
class SenderTable {
public:
    explicit SenderTable(std::size_t capacity = kMaxSenders) : capacity_(capacity) {}
    // True when `address` is published already or has room; false (and counted)
    // for a new sender once the table is full.
    bool admit(uint32_t address);
    // Packets of new senders refused so far.
    uint64_t refused() const;
    std::size_t capacity() const { return capacity_; }

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::unordered_set<uint32_t> known_;
    uint64_t refused_ = 0;
};

// Writes the reading's status object into the model and prints its line, or
// prints why its sender is left out.
void publish_reading(const Reading& reading, SenderTable& senders);

}  // namespace tavik::nrv868

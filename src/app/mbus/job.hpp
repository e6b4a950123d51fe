#pragma once
// A piece of work for one channel thread. The channel's thread is a device
// worker: its queue is unbounded, first in first out, with any number of
// senders; sending never blocks.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/device_worker.hpp"

namespace tavik::mbus {

struct MbusJob {
    enum class Kind : uint8_t { Scan, ScanPrimary, Command, SetAddress };
    Kind kind = Kind::Scan;
    std::string channel;
    std::string meter;            // Command, SetAddress
    std::string command;          // Command: the text as written
    nlohmann::json address;       // SetAddress: the value as written
    uint64_t stops_before = 0;    // Scan, ScanPrimary: the channel's stop count when requested
};

const char* mbus_job_kind_name(const MbusJob& job);

// The sending end of a channel's queue; sends to a stopped channel are dropped.
using MbusJobSender = DevicePoster<MbusJob>;

}  // namespace tavik::mbus

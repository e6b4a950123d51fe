#pragma once
// A piece of work for one channel thread. The channel's thread is a device
// worker: its queue holds mbus_job_queue_depth jobs, first in first out, with
// any number of senders; sending never blocks (a full queue drops the job).
#include <cstddef>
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

// Jobs a channel holds waiting, beyond which a new one is dropped, logged and
// counted (mbus_send_job). One scan keeps the thread busy for minutes; 256
// holds a command to every primary address of a line with room for scans, at
// a few hundred bytes a job.
inline constexpr std::size_t mbus_job_queue_depth = 256;

// The sending end of a channel's queue; sends to a stopped channel are dropped.
using MbusJobSender = DevicePoster<MbusJob>;

}  // namespace tavik::mbus

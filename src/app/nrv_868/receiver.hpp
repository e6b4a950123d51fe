#pragma once
// The 868 MHz receivers: one thread "nrv-868" per entry of "/nrv868/conf",
// each framing its serial port's bytes into packets by timing and writing one
// status object per sender under "/nrv868/status/{address}".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"
#include "nrv_868/model_binding.hpp"

namespace tavik::nrv868 {

struct Nrv868 {
    std::string port;
};
constexpr auto json_record(const Nrv868*) { return json::record("Nrv868", json::field<&Nrv868::port>("port")); }

struct ReceiverTimings {
    uint32_t first_byte_ms = 300'000;  // wait for a packet's first byte
    uint32_t quiet_ms = 100;           // a quiet line this long ends a packet
    std::chrono::milliseconds backoff{10'000};  // after a failed open or read
};

// Called once by the application constructor, which prints a failure's text
// as one line and goes on: settings that cannot be read start no receiver. A
// receiver whose thread cannot start stays silent; the others run.
Status nrv868_start();

// Test seams: shorter timings, a stop flag, and threads kept for joining.
struct ReceiverSeams {
    ReceiverTimings timings;
    const std::atomic<bool>* stop = nullptr;      // nullptr: runs for ever
    std::vector<std::thread>* threads = nullptr;  // nullptr: detached
    std::size_t max_senders = kMaxSenders;
};
Status nrv868_start(const ReceiverSeams& seams);

// The body of one "nrv-868" thread; returns only when stop is set.
void nrv868_thread(const std::string& port, const ReceiverTimings& timings, const std::atomic<bool>* stop,
                   SenderTable& senders);

}  // namespace tavik::nrv868

#pragma once
// A piece of work for one channel thread, and the channel's job queue:
// unbounded, first in first out, any number of senders, one receiver. Sending
// never blocks; the queue is closed for the receiver once every sender is gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace tavik::mbus {

struct MbusJob {
    enum class Kind : uint8_t { Scan, ScanPrimary, Command, SetAddress };
    Kind kind = Kind::Scan;
    std::string channel;
    std::string meter;            // Command, SetAddress
    std::string command;          // Command: the text as written
    nlohmann::json address;       // SetAddress: the value as written
};

const char* mbus_job_kind_name(const MbusJob& job);
const std::string& mbus_job_channel(const MbusJob& job);

namespace detail {
struct JobQueueState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<MbusJob> jobs;
    int senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

class MbusJobSender {
public:
    explicit MbusJobSender(std::shared_ptr<detail::JobQueueState> s);
    MbusJobSender(const MbusJobSender& other);
    MbusJobSender& operator=(const MbusJobSender&) = delete;
    MbusJobSender(MbusJobSender&& other) noexcept : s_(std::move(other.s_)) {}
    ~MbusJobSender();
    // False when the receiver is gone (the job is dropped).
    bool send(MbusJob job) const;

private:
    std::shared_ptr<detail::JobQueueState> s_;
};

class MbusJobReceiver {
public:
    explicit MbusJobReceiver(std::shared_ptr<detail::JobQueueState> s) : s_(std::move(s)) {}
    MbusJobReceiver(MbusJobReceiver&&) noexcept = default;
    ~MbusJobReceiver();

    struct Closed {};
    struct TimedOut {};
    using Outcome = std::variant<MbusJob, TimedOut, Closed>;
    // Waits until a job arrives, the queue closes or the deadline passes.
    Outcome receive_until(std::chrono::steady_clock::time_point deadline);
    // A waiting job, Closed, or TimedOut when nothing waits.
    Outcome try_receive();

private:
    std::shared_ptr<detail::JobQueueState> s_;
};

struct MbusJobQueue {
    MbusJobSender sender;
    MbusJobReceiver receiver;
};
MbusJobQueue mbus_job_queue();

}  // namespace tavik::mbus

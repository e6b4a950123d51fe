#include "mbus/job.hpp"

namespace tavik::mbus {

const char* mbus_job_kind_name(const MbusJob& job) {
    switch (job.kind) {
        case MbusJob::Kind::Scan: return "Scan";
        case MbusJob::Kind::ScanPrimary: return "ScanPrimary";
        case MbusJob::Kind::Command: return "Command";
        case MbusJob::Kind::SetAddress: return "SetAddress";
    }
    return "Scan";
}

const std::string& mbus_job_channel(const MbusJob& job) { return job.channel; }

MbusJobSender::MbusJobSender(std::shared_ptr<detail::JobQueueState> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
}

MbusJobSender::MbusJobSender(const MbusJobSender& other) : s_(other.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
}

MbusJobSender::~MbusJobSender() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->senders == 0) s_->cv.notify_all();
}

bool MbusJobSender::send(MbusJob job) const {
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone) return false;
    s_->jobs.push_back(std::move(job));
    s_->cv.notify_all();
    return true;
}

MbusJobReceiver::~MbusJobReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
    s_->jobs.clear();
}

MbusJobReceiver::Outcome MbusJobReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, deadline, [&] { return !s_->jobs.empty() || s_->senders == 0; });
    if (!s_->jobs.empty()) {
        MbusJob job = std::move(s_->jobs.front());
        s_->jobs.pop_front();
        return job;
    }
    if (s_->senders == 0) return Closed{};
    return TimedOut{};
}

MbusJobReceiver::Outcome MbusJobReceiver::try_receive() {
    std::lock_guard lock(s_->mu);
    if (!s_->jobs.empty()) {
        MbusJob job = std::move(s_->jobs.front());
        s_->jobs.pop_front();
        return job;
    }
    if (s_->senders == 0) return Closed{};
    return TimedOut{};
}

MbusJobQueue mbus_job_queue() {
    auto s = std::make_shared<detail::JobQueueState>();
    return MbusJobQueue{MbusJobSender(s), MbusJobReceiver(s)};
}

}  // namespace tavik::mbus

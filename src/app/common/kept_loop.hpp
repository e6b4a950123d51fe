#pragma once
// A coroutine loop that must outlive a failed allocation in Asio's own
// machinery. Asio resumes a coroutine by starting its next operation after
// the coroutine has suspended: when that start cannot allocate, the exception
// leaves io_context::run() (the worker reports it and goes on) and the
// coroutine's frames are destroyed a moment later without its completion
// handler ever running. A loop spawned once would be gone without a word.
//
// keep_looping starts the loop and starts it again whenever it ends without
// having finished: by an exception or by its frames being destroyed. The loop
// holds a LoopLife made from its ticket as its first act, and calls finish()
// on it before it returns for good. A start that cannot allocate is tried
// again a few times, a pause apart (slept: no timer can be had either); one
// that never succeeds calls `give_up` (the program cannot go on deaf).
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavik {

class KeptLoop;

// Handed to the loop; LoopLife takes it over.
class LoopTicket {
public:
    explicit LoopTicket(std::shared_ptr<KeptLoop> loop) : loop_(std::move(loop)) {}

private:
    friend class LoopLife;
    std::shared_ptr<KeptLoop> loop_;
};

// Held in the loop's frame: its end starts the loop again, unless finished.
class LoopLife {
public:
    explicit LoopLife(LoopTicket ticket) noexcept : loop_(std::move(ticket.loop_)) {}
    LoopLife(const LoopLife&) = delete;
    LoopLife& operator=(const LoopLife&) = delete;
    ~LoopLife();
    void finish() noexcept { finished_ = true; }

private:
    std::shared_ptr<KeptLoop> loop_;
    bool finished_ = false;
};

struct KeptLoopOptions {
    int starts = 20;  // tries of one start
    std::chrono::milliseconds pause{50};
};

void keep_looping(boost::asio::any_io_executor executor,
                  std::function<boost::asio::awaitable<void>(LoopTicket)> loop, std::function<void()> give_up,
                  KeptLoopOptions options = {});

}  // namespace tavik

#pragma once
// A named thread that owns a private single-threaded asynchronous runtime: the
// Modbus TCP server and each gateway run all their tasks on one, so nothing of
// them touches the program's shared workers.
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/result.hpp"

namespace tavik::modbus {

// Starts a detached thread `name` that builds an io_context, spawns main(ctx)
// on it and runs it until main ends; then the runtime is dropped with every
// task still on it. An exception escaping main is reported as a panic and ends
// only this thread. The error (and nothing started) when the thread cannot be created.
Status start_private_runtime_thread(std::string name,
                                    std::function<boost::asio::awaitable<void>(boost::asio::io_context&)> main);

// Completion of a task spawned on such a runtime: an exception escaping the
// task is reported as a panic and ends only that task.
struct ReportPanic {
    void operator()(std::exception_ptr e) const;
};

// The same on the calling thread (tests).
void run_private_runtime(const std::function<boost::asio::awaitable<void>(boost::asio::io_context&)>& main);

}  // namespace tavik::modbus

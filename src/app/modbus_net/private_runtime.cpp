#include "modbus_net/private_runtime.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "common/panic.hpp"
#include "foundation/thread.hpp"

namespace tavik::modbus {
namespace asio = boost::asio;

void ReportPanic::operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (...) {
        report_current_exception(std::source_location::current());
    }
}

void run_private_runtime(const std::function<asio::awaitable<void>(asio::io_context&)>& main) {
    asio::io_context ctx(1);
    std::exception_ptr failure;
    asio::co_spawn(ctx, main(ctx), [&](std::exception_ptr e) {
        failure = e;
        ctx.stop();
    });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
}

Status start_private_runtime_thread(std::string name,
                                    std::function<asio::awaitable<void>(asio::io_context&)> main) {
    return start_detached(std::move(name), [main = std::move(main)]() { run_private_runtime(main); });
}

}  // namespace tavik::modbus

#include "common/kept_loop.hpp"

#include <exception>
#include <new>
#include <source_location>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "common/panic.hpp"

namespace tavik {

class KeptLoop : public std::enable_shared_from_this<KeptLoop> {
public:
    KeptLoop(boost::asio::any_io_executor executor, std::function<boost::asio::awaitable<void>(LoopTicket)> loop,
             std::function<void()> give_up, KeptLoopOptions options)
        : executor_(std::move(executor)), loop_(std::move(loop)), give_up_(std::move(give_up)), options_(options) {}

    // Never throws: it runs in the destructor of the loop it replaces.
    void start() noexcept {
        for (int tries = 1;; ++tries) {
            try {
                // A frame that goes before its body runs holds no LoopLife yet:
                // this loop alone tries again.
                boost::asio::co_spawn(executor_, loop_(LoopTicket(shared_from_this())), &report);
                return;
            } catch (...) {
                if (tries >= options_.starts) {
                    give_up_();
                    return;
                }
                std::this_thread::sleep_for(options_.pause);
            }
        }
    }

private:
    // A failed allocation is expected and would only fail again to be told.
    static void report(std::exception_ptr failure) noexcept {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
        } catch (...) {
            try {
                report_current_exception(std::source_location::current());
            } catch (...) {
            }
        }
    }

    boost::asio::any_io_executor executor_;
    std::function<boost::asio::awaitable<void>(LoopTicket)> loop_;
    std::function<void()> give_up_;
    KeptLoopOptions options_;
};

LoopLife::~LoopLife() {
    if (loop_ && !finished_) loop_->start();
}

void keep_looping(boost::asio::any_io_executor executor,
                  std::function<boost::asio::awaitable<void>(LoopTicket)> loop, std::function<void()> give_up,
                  KeptLoopOptions options) {
    auto kept = std::make_shared<KeptLoop>(std::move(executor), std::move(loop), std::move(give_up), options);
    kept->start();
}

}  // namespace tavik

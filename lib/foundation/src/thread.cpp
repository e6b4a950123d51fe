#include "foundation/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "foundation/write_all.hpp"

namespace tavik {
namespace {

std::atomic<ThreadPanicHook> g_hook{nullptr};

void report_default(std::string_view thread, std::exception_ptr error) {
    std::string text = "Panic occurred in thread ";
    text += thread;
    text += ": ";
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        text += e.what();
    } catch (...) {
        text += "unknown exception";
    }
    text += '\n';
    (void)write_all(STDERR_FILENO, text);
}

}  // namespace

void set_thread_panic_hook(ThreadPanicHook hook) { g_hook.store(hook, std::memory_order_release); }

void name_this_thread(std::string_view name) {
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

Result<std::thread> start_thread(std::string name, std::function<void()> body, std::source_location where) {
    try {
        return std::thread([name, body = std::move(body), where]() {
            if (!name.empty()) name_this_thread(name);
            try {
                body();
            } catch (...) {
                // A report that fails in turn (short of memory) must not end
                // the process through std::terminate.
                try {
                    if (ThreadPanicHook hook = g_hook.load(std::memory_order_acquire))
                        hook(name, std::current_exception(), where);
                    else
                        report_default(name, std::current_exception());
                } catch (...) {
                }
            }
        });
    } catch (const std::system_error& e) {
        return err(e.code().message());
    }
}

Status start_detached(std::string name, std::function<void()> body, std::source_location where) {
    Result<std::thread> started = start_thread(std::move(name), std::move(body), where);
    if (!started) return Err{std::move(started.error())};
    started->detach();
    return {};
}

Status start_kept(std::string name, std::function<void()> body, std::vector<std::thread>* keep,
                  std::source_location where) {
    Result<std::thread> started = start_thread(std::move(name), std::move(body), where);
    if (!started) return Err{std::move(started.error())};
    if (keep) keep->push_back(std::move(*started));
    else started->detach();
    return {};
}

}  // namespace tavik

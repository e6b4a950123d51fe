#include "common/panic.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "common/console.hpp"
#include "foundation/panic_text.hpp"
#include "foundation/thread.hpp"
#include "foundation/write_all.hpp"

namespace tavik {

void report_panic(const std::string& message, const std::source_location& where) {
    console_err(panic_text(message, where));
}

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

void report_current_exception(const std::source_location& boundary) {
    try {
        throw;
    } catch (const Panic& p) {
        report_panic(p.what(), p.where());
    } catch (const std::exception& e) {
        report_panic(e.what(), boundary);
    } catch (...) {
        report_panic("Box<dyn Any>", boundary);
    }
}

bool run_guarded(const std::function<void()>& fn, std::source_location boundary) {
    try {
        fn();
        return true;
    } catch (...) {
        report_current_exception(boundary);
        return false;
    }
}

namespace {
// Threads started through foundation report a panic of their body the same
// way as every other boundary. Installed while the program starts, before any
// thread is.
void report_thread_panic(std::string_view /*thread*/, std::exception_ptr error, const std::source_location& where) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (...) {
        report_current_exception(where);
    }
}
[[maybe_unused]] const bool g_thread_panic_hook = (set_thread_panic_hook(&report_thread_panic), true);
}  // namespace

void exit_process(int status) {
    console_flush();
    ::_exit(status);
}

namespace {
std::atomic<void (*)()> g_last_words{nullptr};
std::atomic_flag g_ending = ATOMIC_FLAG_INIT;
std::atomic<int> g_ending_status{1};
// The last words wait for no one for ever: a lock held by the part that
// failed would otherwise keep a program that serves nothing alive.
constexpr unsigned kLastWordsSeconds = 5;

void end_now(int) { ::_exit(g_ending_status.load()); }
}  // namespace

void set_last_words(void (*save)()) { g_last_words.store(save); }

void end_after_last_words(int status) {
    // The first part to fail ends the program; another that fails meanwhile
    // waits here for the end rather than save a second time.
    if (g_ending.test_and_set()) {
        for (;;) ::pause();
    }
    g_ending_status.store(status);
    if (auto save = g_last_words.load()) {
        struct sigaction action {};
        action.sa_handler = end_now;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, nullptr);
        ::alarm(kLastWordsSeconds);
        try {
            save();
        } catch (...) {  // the process ends either way
        }
    }
    exit_process(status);
}

void fatal_exit(std::string_view line) {
    try {
        console_err(std::string(line) + "\n");
    } catch (...) {  // short of memory for the copy
        (void)write_all(STDERR_FILENO, line);
        (void)write_all(STDERR_FILENO, "\n");
    }
    end_after_last_words(1);
}

void end_program_on_thread_panic(std::string_view thread, std::exception_ptr error,
                                 const std::source_location& started_at) {
    try {
        report_thread_panic(thread, error, started_at);
        fatal_exit(fmt::format("[app] FATAL: thread '{}' ended; restarting the app", thread));
    } catch (...) {
        fatal_exit("[app] FATAL: a thread ended; restarting the app");
    }
}

}  // namespace tavik

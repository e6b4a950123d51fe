#include "common/panic.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <new>

#include "common/console.hpp"
#include "common/memory_reserve.hpp"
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

namespace {
// False when another part ends the program already (the caller then waits
// for that end).
bool run_last_words(int status) noexcept {
    // The first part to fail ends the program; another that fails meanwhile
    // waits for the end rather than save a second time.
    if (g_ending.test_and_set()) return false;
    g_ending_status.store(status);
    (void)memory_reserve::give_back();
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
    return true;
}
}  // namespace

void end_after_last_words(int status) {
    if (!run_last_words(status)) {
        for (;;) ::pause();
    }
    exit_process(status);
}

namespace {
// One line from its pieces, in `text` (cut to fit).
template <size_t N>
std::string_view line_of(char (&text)[N], std::initializer_list<std::string_view> pieces) noexcept {
    size_t n = 0;
    for (std::string_view piece : pieces) {
        const size_t take = std::min(piece.size(), N - 1 - n);
        std::memcpy(text + n, piece.data(), take);
        n += take;
    }
    text[n++] = '\n';
    return {text, n};
}

// Written at once from the stack, in turn with the console's other lines.
void write_line_of(std::initializer_list<std::string_view> pieces) noexcept {
    char text[512];
    console_err(line_of(text, pieces));
}
}  // namespace

void end_with_line(std::string_view line, int status) {
    write_line_of({line});
    end_after_last_words(status);
}

void fatal_exit(std::string_view line) { end_with_line(line, 1); }

void end_program_on_thread_panic(std::string_view thread, std::exception_ptr error,
                                 const std::source_location& started_at) {
    try {
        report_thread_panic(thread, error, started_at);
    } catch (...) {  // short of memory for the report: the line below still says it
    }
    write_line_of({"[app] FATAL: thread '", thread, "' ended; restarting the app"});
    end_after_last_words(1);
}

namespace {
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_before_crash[sizeof kCrashSignals / sizeof kCrashSignals[0]];

const char* crash_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "segmentation fault (SIGSEGV)";
        case SIGBUS: return "bus error (SIGBUS)";
        case SIGILL: return "illegal instruction (SIGILL)";
        case SIGFPE: return "arithmetic fault (SIGFPE)";
        default: return "aborted (SIGABRT)";
    }
}

// The line first, async-signal-safe (one write from the stack); then the
// last words if they can run, and the handler from before.
void crashed(int sig) {
    // Not through the console's lock: the thread that crashed may hold it.
    char text[128];
    (void)write_all(STDERR_FILENO, line_of(text, {"[app] FATAL: ", crash_name(sig), "; restarting the app"}));
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) ::sigaction(kCrashSignals[i], &g_before_crash[i], nullptr);
    // What was acknowledged is saved if it can be: the crash may have left a
    // lock held or the heap broken, so this is bounded by the last words' own
    // time, and a second crash meanwhile dies at once.
    if (run_last_words(1)) console_flush();
    ::raise(sig);
}
}  // namespace

void say_why_on_crash() {
    struct sigaction action {};
    action.sa_handler = crashed;
    action.sa_flags = SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) ::sigaction(kCrashSignals[i], &action, &g_before_crash[i]);
}

void end_on_terminate() noexcept {
    // Named without allocating: the exception is rethrown in place and only
    // looked at.
    const char* what = "std::terminate without an exception";
    if (std::current_exception()) {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            what = "out of memory (std::bad_alloc)";
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "an exception of unknown type";
        }
    }
    try {
        if (std::current_exception())
            report_current_exception(std::source_location::current());
        else
            report_panic("explicit terminate", std::source_location::current());
    } catch (...) {  // short of memory for the report: the line below still says it
    }
    write_line_of({"[app] FATAL: an exception where none may pass: ", what, "; restarting the app"});
    end_after_last_words(101);
}

}  // namespace tavik

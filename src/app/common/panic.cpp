#include "common/panic.hpp"

#include <unistd.h>

#include <exception>

#include <fmt/format.h>

#include "common/console.hpp"
#include "foundation/panic_text.hpp"
#include "foundation/thread.hpp"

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

}  // namespace tavik

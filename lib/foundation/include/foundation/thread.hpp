#pragma once
// The one way the program and its libraries start a thread: named (the kernel
// keeps 15 bytes), its body guarded (an exception escaping it ends that thread
// only and is reported through the hook the program installs), and a failure
// to start handed back to the caller as a value.
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/result.hpp"

namespace tavik {

// Told about an exception that escaped a started thread's body: the thread's
// name, the exception and where the thread was started. Runs on that thread.
using ThreadPanicHook = void (*)(std::string_view thread, std::exception_ptr error,
                                 const std::source_location& started_at);
// Installed once at program start (common/panic does it); without one, a line
// goes to standard error.
void set_thread_panic_hook(ThreadPanicHook hook);

// Names the calling thread, cut to the kernel's 15 bytes.
void name_this_thread(std::string_view name);

// Starts `body` on a new thread named `name` (empty: it keeps the name it
// inherits, for the short helpers that no thread list names). The error is the system's text
// for why no thread could be made ("Resource temporarily unavailable"); each
// caller says in its own words what failed to start.
Result<std::thread> start_thread(std::string name, std::function<void()> body,
                                 std::source_location where = std::source_location::current());
// The same, detached: for threads that live as long as the process.
Status start_detached(std::string name, std::function<void()> body,
                      std::source_location where = std::source_location::current());
// The same, kept in *keep when given (a test joins it), else detached.
Status start_kept(std::string name, std::function<void()> body, std::vector<std::thread>* keep,
                  std::source_location where = std::source_location::current());

}  // namespace tavik

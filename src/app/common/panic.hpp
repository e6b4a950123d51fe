#pragma once
// What the program calls a panic: a state the code treats as impossible (a thread
// that cannot be created, a poisoned lock) or an exception escaping a thread body,
// a handler or a callback. It is caught at that boundary, reported as two lines on
// standard error, and ends only what the boundary says it ends.
#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavik {

class Panic : public std::runtime_error {
public:
    Panic(const std::string& message, std::source_location where)
        : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

// The words for a thread the program could not start, after the system's
// reason: "failed to spawn thread: {error}".
inline std::string spawn_failure_text(const std::string& error) { return "failed to spawn thread: " + error; }

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// Prints "Panic occurred: {}\n" and "Panic occurred in file '{}' at line {}\n".
void report_panic(const std::string& message, const std::source_location& where);

// Runs fn; an escaping exception is reported as a panic (located at the Panic's
// origin, else at the boundary) and swallowed. Returns false when fn panicked.
bool run_guarded(const std::function<void()>& fn,
                 std::source_location boundary = std::source_location::current());

// Reports the exception currently being handled as a panic (use inside catch).
void report_current_exception(const std::source_location& boundary);

// Flushes the console and ends the process at once with the status; the threads
// the process still runs are not unwound.
[[noreturn]] void exit_process(int status);

// What must still reach the disk when the program ends on a fatal failure (the
// persisted tables): set once while the program starts.
void set_last_words(void (*save)());

// A part the program cannot run without cannot go on (a thread's loop ended):
// prints "{line}\n" on standard error, runs the last words and ends the process
// with status 1, so the service manager starts it again; running on without
// that part would serve half a program. The line is written from the stack
// (cut at 511 bytes): a program out of memory still says why it ends.
[[noreturn]] void fatal_exit(std::string_view line);

// Runs the last words (at most a few seconds) and ends the process with
// `status`: for a failure already reported. The heap block of the memory
// reserve is given back first, so that the last words find room.
[[noreturn]] void end_after_last_words(int status);

// Prints "{line}\n" as fatal_exit does, then ends after the last words with
// `status`.
[[noreturn]] void end_with_line(std::string_view line, int status);

// The program's terminate handler (an exception where none may pass, among
// others a failed allocation deep in a library): reports it as a panic when
// memory allows, prints "[app] FATAL: an exception where none may pass: {what};
// restarting the app" whatever memory is left, then ends after the last
// words with status 101.
[[noreturn]] void end_on_terminate() noexcept;

// A crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) prints "[app] FATAL:
// {signal}; restarting the app", runs the last words if it can (the crash may
// have left a lock held or the heap broken: at most their few seconds, then
// status 1) and dies of the signal as before (any handler set before this one
// runs next). Installed by main.
void say_why_on_crash();

// The thread hook of the program: an exception that ended a thread's body is
// reported, then ends the program (fatal_exit). Installed by main only: a test
// whose thread throws keeps the report alone.
void end_program_on_thread_panic(std::string_view thread, std::exception_ptr error,
                                 const std::source_location& started_at);

}  // namespace tavik

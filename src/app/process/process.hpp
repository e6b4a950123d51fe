#pragma once
// Outside programs are started here and nowhere else: found through PATH,
// arguments passed as a list (never through a shell), output captured or
// inherited, and every wait bounded by a time limit. Callers on the async
// runtime must run these on the blocking pool, never on a "tavik-async" worker.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tavik {

struct ProgramOutput {
    // Exit status when the program exited; 128 + signal number when a signal
    // ended it (as a shell reports it).
    int status = 0;
    bool exited = true;  // false when a signal ended it
    std::string out;
    std::string err;
};

struct RunOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Bytes kept per stream; the rest is read and dropped so the child never
    // stalls on a full pipe.
    size_t max_output = 1 << 20;
    // Bytes fed to the program's standard input, which is then closed; none:
    // standard input reads /dev/null.
    std::optional<std::string> input;
};

// Runs name (PATH lookup) with args, standard input from /dev/null (or fed
// from options.input), standard output and error captured, and waits for it.
// A failure to write the input is an error with the OS text. Errors: the start failure as
// the OS text ("No such file or directory (os error 2)"), or
// "'{name}' did not finish within {n} ms" after the child was killed.
Result<ProgramOutput> run_program(const std::string& name, const std::vector<std::string>& args,
                                  const RunOptions& options = {});

// Runs name with the caller's standard streams and waits for it (bounded by
// timeout; a child past its limit is killed). Gives the status as above.
Result<int> run_program_inherit(const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout);

// The error text of a program killed at its time limit, for callers that
// treat a timeout apart from a failure to start.
std::string program_timeout_text(const std::string& name, std::chrono::milliseconds timeout);

// Starts name with the caller's standard streams and does not wait; a
// detached thread reaps it. Only a failure to start is an error.
Status start_program(const std::string& name, const std::vector<std::string>& args);

// Starts name with the caller's standard input, its standard output and error
// discarded, and does not wait. Gives the child's pid, which the caller must
// reap with wait_program.
Result<int> spawn_program_quiet(const std::string& name, const std::vector<std::string>& args);
// Waits for a child started by spawn_program_quiet; status and exited as
// above, no output. The error is the OS text of a failed wait.
Result<ProgramOutput> wait_program(int pid);

}  // namespace tavik

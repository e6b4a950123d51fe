#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/file_util.hpp"
#include "common/os_error.hpp"
#include "foundation/thread.hpp"
#include "foundation/unique_fd.hpp"

extern char** environ;

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;

// The PATH search of execvp, done before the start: a program that is not
// there is reported the same way whether or not the C library's spawn can
// pass an exec failure back (it cannot under user-mode emulators).
Result<std::string, int> find_program(const std::string& name) {
    if (name.empty()) return Err<int>{ENOENT};
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/bin:/usr/bin";
    int failure = ENOENT;
    size_t pos = 0;
    for (;;) {
        size_t colon = path.find(':', pos);
        std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        // By type alone: a program installed while the clock read past 2038 is found too.
        if (const auto st = path_type_size(candidate); st && S_ISREG(st->type)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            failure = EACCES;
        }
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return Err<int>{failure};
}

// posix_spawn attributes and file actions, released on every path.
class Spawn {
public:
    Spawn() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
        // The program ignores SIGPIPE for itself; children get the normal
        // action back, and no signal mask of the calling thread leaks in.
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        ::posix_spawnattr_setsigdefault(&attr_, &def);
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attr_, &none);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~Spawn() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }

    // Returns the child's pid or the OS error text of the start.
    Result<pid_t> start(const std::string& name, const std::vector<std::string>& args) {
        // Every descriptor we open is close-on-exec; this also catches one
        // that a library opened without the flag, or that another thread
        // had between its creation and an fcntl when we forked.
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        auto file = find_program(name);
        if (!file) return err(os_error_text(file.error()));
        std::vector<char*> argv;
        argv.reserve(args.size() + 2);
        argv.push_back(const_cast<char*>(name.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, file->c_str(), &actions_, &attr_, argv.data(), environ);
        if (rc != 0) return err(os_error_text(rc));
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

int decode_status(int wstatus, bool* exited) {
    if (WIFEXITED(wstatus)) {
        *exited = true;
        return WEXITSTATUS(wstatus);
    }
    *exited = false;
    return 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
}

// Waits for pid until deadline; kills it past the deadline. Returns the raw
// wait status, or nothing when the child had to be killed.
bool wait_until(pid_t pid, Clock::time_point deadline, int* wstatus) {
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        pid_t r = ::waitpid(pid, wstatus, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) {
            *wstatus = 0;  // reaped elsewhere: nothing more to learn
            return true;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, wstatus, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

std::string program_timeout_text(const std::string& name, std::chrono::milliseconds timeout) {
    return fmt::format("'{}' did not finish within {} ms", name, timeout.count());
}

Result<ProgramOutput> run_program(const std::string& name, const std::vector<std::string>& args,
                                  const RunOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err(last_os_error());
    UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return err(last_os_error());
    UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

    UniqueFd in_r, in_w;
    if (options.input) {
        int in_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) return err(last_os_error());
        in_r.reset(in_pipe[0]);
        in_w.reset(in_pipe[1]);
        // Written between reads of the outputs, so neither side waits on a full pipe.
        ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
    }

    Spawn spawn;
    if (options.input)
        ::posix_spawn_file_actions_adddup2(spawn.actions(), in_r.get(), STDIN_FILENO);
    else
        ::posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(spawn.actions(), out_w.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(spawn.actions(), err_w.get(), STDERR_FILENO);
    const auto deadline = Clock::now() + options.timeout;
    auto started = spawn.start(name, args);
    if (!started) return err(started.error());
    const pid_t pid = *started;
    out_w.reset();
    err_w.reset();
    in_r.reset();

    ProgramOutput result;
    std::string* sinks[2] = {&result.out, &result.err};
    pollfd fds[3] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}, {-1, POLLOUT, 0}};
    std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
    int input_error = 0;
    if (options.input) {
        if (input.empty())
            in_w.reset();
        else
            fds[2].fd = in_w.get();
    }
    int open_streams = 2;
    char buf[4096];
    bool timed_out = false;
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            timed_out = true;  // cannot watch the child any more: treat as stuck
            break;
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            ssize_t put = ::write(in_w.get(), input.data(), input.size());
            if (put < 0 && errno != EINTR && errno != EAGAIN) input_error = errno;
            if (put > 0) input.remove_prefix(static_cast<size_t>(put));
            if (input.empty() || input_error != 0) {
                fds[2].fd = -1;
                in_w.reset();
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fds[i].fd = -1;
                --open_streams;
                continue;
            }
            std::string& sink = *sinks[i];
            size_t room = options.max_output > sink.size() ? options.max_output - sink.size() : 0;
            sink.append(buf, std::min(room, static_cast<size_t>(got)));
        }
    }
    int wstatus = 0;
    if (timed_out) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        return err(program_timeout_text(name, options.timeout));
    }
    if (!wait_until(pid, deadline, &wstatus)) return err(program_timeout_text(name, options.timeout));
    if (input_error != 0 || (fds[2].fd >= 0 && !input.empty())) return err(os_error_text(input_error ? input_error : EPIPE));
    result.status = decode_status(wstatus, &result.exited);
    return result;
}

Result<int> run_program_inherit(const std::string& name, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout) {
    Spawn spawn;
    const auto deadline = Clock::now() + timeout;
    auto started = spawn.start(name, args);
    if (!started) return err(started.error());
    int wstatus = 0;
    if (!wait_until(*started, deadline, &wstatus)) return err(program_timeout_text(name, timeout));
    bool exited = true;
    return decode_status(wstatus, &exited);
}

Status start_program(const std::string& name, const std::vector<std::string>& args) {
    Spawn spawn;
    auto started = spawn.start(name, args);
    if (!started) return err(started.error());
    const pid_t pid = *started;
    // Without a reaper the child stays a zombie until the process ends; the
    // program still started, which is all the caller asked for.
    (void)start_detached("", [pid] {
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
    });
    return {};
}

Result<int> spawn_program_quiet(const std::string& name, const std::vector<std::string>& args) {
    Spawn spawn;
    ::posix_spawn_file_actions_addopen(spawn.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(spawn.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto started = spawn.start(name, args);
    if (!started) return err(started.error());
    return static_cast<int>(*started);
}

Result<ProgramOutput> wait_program(int pid) {
    int wstatus = 0;
    for (;;) {
        if (::waitpid(static_cast<pid_t>(pid), &wstatus, 0) >= 0) break;
        if (errno != EINTR) return err(last_os_error());
    }
    ProgramOutput result;
    result.status = decode_status(wstatus, &result.exited);
    return result;
}

}  // namespace tavik

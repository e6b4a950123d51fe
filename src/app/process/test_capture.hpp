#pragma once
// Test-only: captures what the code under test writes to standard output and
// error (whole file descriptors, so console_out / console_err lines count).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tavik::test_support {

class StdCapture {
public:
    StdCapture() {
        std::fflush(nullptr);
        saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        out_ = redirect(STDOUT_FILENO);
        err_ = redirect(STDERR_FILENO);
    }
    ~StdCapture() { restore(); }
    StdCapture(const StdCapture&) = delete;
    StdCapture& operator=(const StdCapture&) = delete;

    // Everything written so far.
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

    void restore() {
        if (saved_out_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }

private:
    static int redirect(int target) {
        char name[] = "/tmp/tavik-capture-XXXXXX";
        int fd = ::mkostemp(name, O_CLOEXEC);
        ::unlink(name);
        ::dup2(fd, target);
        return fd;
    }
    static std::string slurp(int fd) {
        std::string s;
        char buf[4096];
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n <= 0) break;
            s.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return s;
    }
    int saved_out_ = -1, saved_err_ = -1, out_ = -1, err_ = -1;
};

}  // namespace tavik::test_support

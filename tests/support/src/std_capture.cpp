#include "test_support/std_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

namespace tavik::test_support {
namespace {

// An unnamed file in /tmp put in place of `target`; gives its descriptor.
int redirect(int target) {
    char name[] = "/tmp/tavik-capture-XXXXXX";
    const int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkostemp");
    ::unlink(name);
    ::dup2(fd, target);
    return fd;
}

std::string slurp(int fd) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::string s;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return s;
}

}  // namespace

StdCapture::StdCapture() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    out_ = redirect(STDOUT_FILENO);
    err_ = redirect(STDERR_FILENO);
}

StdCapture::~StdCapture() {
    restore();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

std::string StdCapture::out() const { return slurp(out_); }
std::string StdCapture::err() const { return slurp(err_); }

void StdCapture::restore() {
    if (saved_out_ < 0) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
}

}  // namespace tavik::test_support

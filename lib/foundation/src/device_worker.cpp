#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/device_worker.hpp"

namespace tavik::detail {

Doorbell::Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) error_ = std::string("eventfd: ") + std::strerror(errno);
}

Doorbell::~Doorbell() {
    if (fd_ >= 0) ::close(fd_);
}

void Doorbell::ring() {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    // EAGAIN (the counter is at its maximum) still leaves the bell rung.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Doorbell::clear() {
    if (fd_ < 0) return;
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool wait_ready(const Doorbell& bell, int device, std::optional<std::chrono::milliseconds> timeout) {
    pollfd fds[2];
    nfds_t n = 0;
    if (bell.fd() >= 0) fds[n++] = pollfd{bell.fd(), POLLIN, 0};
    const nfds_t device_at = n;
    if (device >= 0) fds[n++] = pollfd{device, POLLIN, 0};
    const int ms = timeout ? static_cast<int>(timeout->count()) : -1;
    // EINTR counts as a wake with nothing ready: the caller's next pass looks again.
    if (::poll(fds, n, ms) <= 0) return false;
    return device >= 0 && (fds[device_at].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace tavik::detail

// The GPIO character-device backend over the kernel's line interface v2
// (linux/gpio.h ioctls, no library). Its event records carry 64-bit nanosecond
// timestamps and its structures have one layout whatever the width of time_t,
// so the same code serves the 64-bit host and the 32-bit controller built with
// 64-bit time. The chip search walks "/dev" through the root prefix.
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/os_error.hpp"
#include "common/sys_path.hpp"
#include "gpio/line.hpp"

namespace tavik::gpio {
namespace {

// An open descriptor, closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// ioctl, again when a signal broke it off.
template <typename T>
int io(int fd, unsigned long request, T* arg) {
    int rc = 0;
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Opens a GPIO chip and reads its description; errno tells why not.
struct Chip {
    Fd fd;
    gpiochip_info info{};
};
std::optional<Chip> open_chip(const std::string& path) {
    Chip chip{Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)), {}};
    if (!chip.fd) return std::nullopt;
    if (io(chip.fd.get(), GPIO_GET_CHIPINFO_IOCTL, &chip.info) < 0) return std::nullopt;
    return chip;
}

std::string_view label_of(const gpiochip_info& info) {
    return {info.label, ::strnlen(info.label, sizeof info.label)};
}

// One requested line: the request's own descriptor, which also delivers the
// line's edge records.
class CdevLine final : public Line {
public:
    explicit CdevLine(Fd fd) : fd_(std::move(fd)) {}

    Status set(bool high) override {
        gpio_v2_line_values values{};
        values.mask = 1;
        values.bits = high ? 1 : 0;
        if (io(fd_.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0) return err(last_os_error());
        return {};
    }
    Result<bool> get() override {
        gpio_v2_line_values values{};
        values.mask = 1;
        if (io(fd_.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) return err(last_os_error());
        return (values.bits & 1) != 0;
    }
    Result<EdgeEvent> read_event() override {
        gpio_v2_line_event event{};
        ssize_t n = 0;
        do {
            n = ::read(fd_.get(), &event, sizeof event);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return err(last_os_error());
        if (static_cast<size_t>(n) != sizeof event) return err(os_error_text(EIO));
        EdgeEvent out;
        out.timestamp_ns = event.timestamp_ns;
        out.rising = event.id == GPIO_V2_LINE_EVENT_RISING_EDGE;
        return out;
    }
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
};

class CdevChipLine final : public ChipLine {
public:
    CdevChipLine(Fd chip, unsigned offset) : chip_(std::move(chip)), offset_(offset) {}

    Result<std::unique_ptr<Line>> request(Request how, const std::string& consumer) override {
        gpio_v2_line_request req{};
        req.offsets[0] = offset_;
        req.num_lines = 1;
        // The kernel's field holds 31 characters and the terminator.
        consumer.copy(req.consumer, sizeof req.consumer - 1);
        switch (how) {
            case Request::Input: req.config.flags = GPIO_V2_LINE_FLAG_INPUT; break;
            case Request::Output:
                req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
                // Starts low, said outright rather than left to the kernel's default.
                req.config.num_attrs = 1;
                req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
                req.config.attrs[0].attr.values = 0;
                req.config.attrs[0].mask = 1;
                break;
            case Request::FallingEdges:
                req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING;
                break;
        }
        if (io(chip_.get(), GPIO_V2_GET_LINE_IOCTL, &req) < 0) return err(last_os_error());
        // The request's descriptor is close-on-exec by the kernel's own doing.
        return std::unique_ptr<Line>(std::make_unique<CdevLine>(Fd(req.fd)));
    }

private:
    Fd chip_;
    unsigned offset_;
};

// GPIO character devices under dir, in name order.
Result<std::vector<std::string>, int> chip_paths(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Err<int>{errno};
    std::vector<std::string> out;
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "gpiochip", 8) != 0) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) out.push_back(std::move(path));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

class CdevBackend final : public Backend {
public:
    Result<std::unique_ptr<ChipLine>, OpenError> open_line(std::string_view label, unsigned offset) override {
        auto paths = chip_paths(sys_path("/dev"));
        if (!paths) return Err<OpenError>{{OpenError::Kind::ListChips, os_error_text(paths.error())}};
        std::string found;
        for (const auto& path : *paths) {
            auto chip = open_chip(path);
            if (!chip) return Err<OpenError>{{OpenError::Kind::OpenDuringSearch, last_os_error()}};
            if (label == label_of(chip->info)) {
                found = path;
                break;
            }
        }
        if (found.empty()) return Err<OpenError>{{OpenError::Kind::NotFound, std::string(label)}};
        auto chip = open_chip(found);
        if (!chip) return Err<OpenError>{{OpenError::Kind::Reopen, last_os_error()}};
        if (offset >= chip->info.lines) return Err<OpenError>{{OpenError::Kind::Offset, os_error_text(EINVAL)}};
        return std::unique_ptr<ChipLine>(std::make_unique<CdevChipLine>(std::move(chip->fd), offset));
    }

    std::optional<std::vector<bool>> wait_events(std::span<Line* const> lines, int timeout_ms) override {
        std::vector<pollfd> fds;
        fds.reserve(lines.size());
        for (Line* l : lines) fds.push_back({static_cast<CdevLine*>(l)->fd(), POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), timeout_ms);
        if (n <= 0) return std::nullopt;
        std::vector<bool> ready(lines.size());
        constexpr short kKnown = POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP | POLLNVAL | POLLRDNORM |
                                 POLLRDBAND | POLLWRNORM | POLLWRBAND;
        for (size_t i = 0; i < fds.size(); ++i)
            ready[i] = (fds[i].revents & POLLIN) != 0 && (fds[i].revents & ~kKnown) == 0;
        return ready;
    }

    // One epoll set over the lines' event descriptors: readable while any is.
    int events_descriptor(std::span<Line* const> lines) override {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return -1;
        for (Line* l : lines) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = static_cast<CdevLine*>(l)->fd();
            if (::epoll_ctl(ep, EPOLL_CTL_ADD, ev.data.fd, &ev) != 0) {
                ::close(ep);
                return -1;
            }
        }
        return ep;
    }
};

}  // namespace

Backend& system_backend() {
    static CdevBackend backend;
    return backend;
}

}  // namespace tavik::gpio

// The GPIO character-device backend over the kernel's first line interface
// (the ioctls and structures of linux/gpio.h, no library). That interface's
// structures hold no time_t and its edge record carries a 64-bit nanosecond
// timestamp at a fixed place, so the same code serves the 64-bit host and the
// 32-bit controller built with 64-bit time, and any controller kernel from
// 4.8 on. The chip search walks "/dev" through the root prefix.
#include "gpio/cdev_backend.hpp"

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
#include <cstddef>
#include <cstring>
#include <utility>

#include <foundation/unique_fd.hpp>

#include "common/os_error.hpp"
#include "common/sys_path.hpp"

namespace tavik::gpio {
namespace {

// The interface's layout is fixed by the kernel; a target whose compiler laid
// these out otherwise would talk past it (the 16-byte record above all).
static_assert(sizeof(gpiochip_info) == 68);
static_assert(sizeof(gpiohandle_request) == 364);
static_assert(sizeof(gpioevent_request) == 48);
static_assert(sizeof(gpiohandle_data) == 64);
static_assert(sizeof(gpioevent_data) == kEdgeRecordBytes && offsetof(gpioevent_data, id) == 8);

// ioctl, again when a signal broke it off.
template <typename T>
int io(CdevKernel& kernel, int fd, unsigned long request, T* arg) {
    int rc = 0;
    do {
        rc = kernel.ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Copies a consumer label into the kernel's field, which keeps 31 characters
// and the terminator.
template <std::size_t N>
void put_label(char (&field)[N], const std::string& label) {
    label.copy(field, N - 1);
}

// An open GPIO chip and its description; errno tells why not.
struct Chip {
    UniqueFd fd;
    gpiochip_info info{};
};
std::optional<Chip> open_chip(CdevKernel& kernel, const std::string& path) {
    Chip chip{UniqueFd(kernel.open(path)), {}};
    if (!chip.fd) return std::nullopt;
    if (io(kernel, chip.fd.get(), GPIO_GET_CHIPINFO_IOCTL, &chip.info) < 0) return std::nullopt;
    return chip;
}

std::string_view label_of(const gpiochip_info& info) {
    return {info.label, ::strnlen(info.label, sizeof info.label)};
}

// One requested line: the handle's own descriptor, which on an event line
// also delivers the edge records.
class CdevLine final : public Line {
public:
    CdevLine(CdevKernel& kernel, UniqueFd fd) : kernel_(kernel), fd_(std::move(fd)) {}

    Status set(bool high) override {
        gpiohandle_data data{};
        data.values[0] = high ? 1 : 0;
        if (io(kernel_, fd_.get(), GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) return err(last_os_error());
        return {};
    }
    Result<bool> get() override {
        gpiohandle_data data{};
        if (io(kernel_, fd_.get(), GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) return err(last_os_error());
        return data.values[0] != 0;
    }
    Result<EdgeEvent> read_event() override {
        std::uint8_t record[kEdgeRecordBytes];
        ssize_t n = 0;
        do {
            n = ::read(fd_.get(), record, sizeof record);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return err(last_os_error());
        if (static_cast<std::size_t>(n) != sizeof record) return err(os_error_text(EIO));
        auto event = parse_edge_record(record);
        if (!event) return err(os_error_text(EIO));
        return *event;
    }
    int fd() const { return fd_.get(); }

private:
    CdevKernel& kernel_;
    UniqueFd fd_;
};

class CdevChipLine final : public ChipLine {
public:
    CdevChipLine(CdevKernel& kernel, UniqueFd chip, unsigned offset)
        : kernel_(kernel), chip_(std::move(chip)), offset_(offset) {}

    Result<std::unique_ptr<Line>> request(Request how, const std::string& consumer) override {
        int fd = -1;
        if (how == Request::FallingEdges) {
            gpioevent_request req{};
            req.lineoffset = offset_;
            req.handleflags = GPIOHANDLE_REQUEST_INPUT;
            req.eventflags = GPIOEVENT_REQUEST_FALLING_EDGE;
            put_label(req.consumer_label, consumer);
            if (io(kernel_, chip_.get(), GPIO_GET_LINEEVENT_IOCTL, &req) < 0) return err(last_os_error());
            fd = req.fd;
        } else {
            gpiohandle_request req{};
            req.lineoffsets[0] = offset_;
            req.lines = 1;
            req.flags = how == Request::Output ? GPIOHANDLE_REQUEST_OUTPUT : GPIOHANDLE_REQUEST_INPUT;
            // An output starts low, said outright rather than left to the kernel.
            req.default_values[0] = 0;
            put_label(req.consumer_label, consumer);
            if (io(kernel_, chip_.get(), GPIO_GET_LINEHANDLE_IOCTL, &req) < 0) return err(last_os_error());
            fd = req.fd;
        }
        // The handle's descriptor is close-on-exec by the kernel's own doing.
        return std::unique_ptr<Line>(std::make_unique<CdevLine>(kernel_, UniqueFd(fd)));
    }

private:
    CdevKernel& kernel_;
    UniqueFd chip_;
    unsigned offset_;
};

// GPIO character devices under dir, in name order.
Result<std::vector<std::string>, int> chip_paths(CdevKernel& kernel, const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Err<int>{errno};
    std::vector<std::string> out;
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "gpiochip", 8) != 0) continue;
        std::string path = dir + "/" + e->d_name;
        if (kernel.is_char_device(path)) out.push_back(std::move(path));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

class CdevBackend final : public Backend {
public:
    explicit CdevBackend(CdevKernel& kernel) : kernel_(kernel) {}

    Result<std::unique_ptr<ChipLine>, OpenError> open_line(std::string_view label, unsigned offset) override {
        auto paths = chip_paths(kernel_, sys_path("/dev"));
        if (!paths) return Err<OpenError>{{OpenError::Kind::ListChips, os_error_text(paths.error())}};
        std::string found;
        for (const auto& path : *paths) {
            auto chip = open_chip(kernel_, path);
            if (!chip) return Err<OpenError>{{OpenError::Kind::OpenDuringSearch, last_os_error()}};
            if (label == label_of(chip->info)) {
                found = path;
                break;
            }
        }
        if (found.empty()) return Err<OpenError>{{OpenError::Kind::NotFound, std::string(label)}};
        auto chip = open_chip(kernel_, found);
        if (!chip) return Err<OpenError>{{OpenError::Kind::Reopen, last_os_error()}};
        if (offset >= chip->info.lines) return Err<OpenError>{{OpenError::Kind::Offset, os_error_text(EINVAL)}};
        return std::unique_ptr<ChipLine>(std::make_unique<CdevChipLine>(kernel_, std::move(chip->fd), offset));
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
        UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
        if (!ep) return -1;
        for (Line* l : lines) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = static_cast<CdevLine*>(l)->fd();
            if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, ev.data.fd, &ev) != 0) return -1;
        }
        // The caller holds the set from here.
        return ep.release();
    }

private:
    CdevKernel& kernel_;
};

class SystemKernel final : public CdevKernel {
public:
    bool is_char_device(const std::string& path) override {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    }
    int open(const std::string& path) override { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }
    int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
};

}  // namespace

std::optional<EdgeEvent> parse_edge_record(std::span<const std::uint8_t, kEdgeRecordBytes> record) {
    gpioevent_data data{};
    std::memcpy(&data, record.data(), sizeof data);
    if (data.id != GPIOEVENT_EVENT_RISING_EDGE && data.id != GPIOEVENT_EVENT_FALLING_EDGE) return std::nullopt;
    return EdgeEvent{data.timestamp, data.id == GPIOEVENT_EVENT_RISING_EDGE};
}

CdevKernel& system_kernel() {
    static SystemKernel kernel;
    return kernel;
}

std::unique_ptr<Backend> cdev_backend(CdevKernel& kernel) { return std::make_unique<CdevBackend>(kernel); }

Backend& system_backend() {
    static CdevBackend backend(system_kernel());
    return backend;
}

}  // namespace tavik::gpio

// The GPIO character-device backend over libgpiod 1.6 (its v1 line handle and
// line event requests). libgpiod's own chip iterator only knows the real "/dev";
// the search here walks "/dev" through the root prefix instead.
#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gpiod.h>

#include "common/os_error.hpp"
#include "common/sys_path.hpp"
#include "gpio/line.hpp"

namespace tavik::gpio {
namespace {

using ChipPtr = std::shared_ptr<gpiod_chip>;

// The custom deleter closes the chip when the last holder lets go, so a chip line and the line
// requested from it can share one open chip. A null result leaves errno for the caller to read at
// once.
ChipPtr open_chip(const std::string& path) {
    gpiod_chip* chip = ::gpiod_chip_open(path.c_str());
    if (chip == nullptr) return nullptr;
    return ChipPtr(chip, ::gpiod_chip_close);
}

// A requested line. The gpiod_line pointer belongs to libgpiod's chip object, so chip_ has to be
// held beside it. The destructor body releases the line first, and chip_ drops its hold
// afterwards; the other order would release a line of a closed chip.
class GpiodLine final : public Line {
public:
    GpiodLine(ChipPtr chip, gpiod_line* line) : chip_(std::move(chip)), line_(line) {}
    ~GpiodLine() override { ::gpiod_line_release(line_); }

    Status set(bool high) override {
        if (::gpiod_line_set_value(line_, high ? 1 : 0) != 0) return err(last_os_error());
        return {};
    }
    Result<bool> get() override {
        int v = ::gpiod_line_get_value(line_);
        if (v < 0) return err(last_os_error());
        return v != 0;
    }
    Result<EdgeEvent> read_event() override {
        gpiod_line_event event{};
        if (::gpiod_line_event_read(line_, &event) != 0) return err(last_os_error());
        EdgeEvent out;
        // Seconds are widened to 64 bits before the multiplication, since 5 s is already
        // 5,000,000,000 ns and too big for 32 bits. With 250 ns on top the stamp is 5,000,000,250.
        out.timestamp_ns = static_cast<uint64_t>(event.ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(event.ts.tv_nsec);
        out.rising = event.event_type == GPIOD_LINE_EVENT_RISING_EDGE;
        return out;
    }
    int fd() const { return ::gpiod_line_event_get_fd(line_); }

private:
    ChipPtr chip_;  // the line lives as long as its chip is open
    gpiod_line* line_;
};

// A line that has been found but not yet requested. request() passes its share of the chip on to
// the GpiodLine, so this object may be destroyed while the requested line stays in use.
class GpiodChipLine final : public ChipLine {
public:
    GpiodChipLine(ChipPtr chip, gpiod_line* line) : chip_(std::move(chip)), line_(line) {}
    Result<std::unique_ptr<Line>> request(Request how, const std::string& consumer) override {
        int rc = 0;
        switch (how) {
            case Request::Input: rc = ::gpiod_line_request_input(line_, consumer.c_str()); break;
            // The last argument is the starting level: an output is low from the moment it is
            // granted until the first set().
            case Request::Output: rc = ::gpiod_line_request_output(line_, consumer.c_str(), 0); break;
            case Request::FallingEdges: rc = ::gpiod_line_request_falling_edge_events(line_, consumer.c_str()); break;
        }
        if (rc != 0) return err(last_os_error());
        return std::unique_ptr<Line>(std::make_unique<GpiodLine>(chip_, line_));
    }

private:
    ChipPtr chip_;
    gpiod_line* line_;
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
        // stat follows symbolic links, so a link to a character device counts too. An entry that
        // cannot be examined is left out and does not fail the listing.
        if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) out.push_back(std::move(path));
    }
    ::closedir(d);
    // The order is by characters, not by number: gpiochip10 comes before gpiochip2. It decides
    // which chip wins when two carry the same label.
    std::sort(out.begin(), out.end());
    return out;
}

class GpiodBackend final : public Backend {
public:
    Result<std::unique_ptr<ChipLine>, OpenError> open_line(std::string_view label, unsigned offset) override {
        auto paths = chip_paths(sys_path("/dev"));
        if (!paths) return Err<OpenError>{{OpenError::Kind::ListChips, os_error_text(paths.error())}};
        std::string found;
        for (const auto& path : *paths) {
            // Each chip opened here closes again at the end of its turn, the match included, so
            // the search holds one chip at a time. A chip that cannot be opened ends the search
            // with an error, even if a later one would match.
            ChipPtr chip = open_chip(path);
            if (!chip) return Err<OpenError>{{OpenError::Kind::OpenDuringSearch, last_os_error()}};
            if (label == ::gpiod_chip_label(chip.get())) {
                found = path;
                break;
            }
        }
        if (found.empty()) return Err<OpenError>{{OpenError::Kind::NotFound, std::string(label)}};
        ChipPtr chip = open_chip(found);
        if (!chip) return Err<OpenError>{{OpenError::Kind::Reopen, last_os_error()}};
        gpiod_line* line = ::gpiod_chip_get_line(chip.get(), offset);
        if (line == nullptr) return Err<OpenError>{{OpenError::Kind::Offset, last_os_error()}};
        return std::unique_ptr<ChipLine>(std::make_unique<GpiodChipLine>(std::move(chip), line));
    }

    // The lines must come from this backend, because the cast to GpiodLine is unchecked, and must
    // be requested for edges to have an event descriptor. Flags in the result follow the order of
    // lines. A timeout and a failed poll both give nothing.
    std::optional<std::vector<bool>> wait_events(std::span<Line* const> lines, int timeout_ms) override {
        std::vector<pollfd> fds;
        fds.reserve(lines.size());
        for (Line* l : lines) fds.push_back({static_cast<GpiodLine*>(l)->fd(), POLLIN, 0});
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
        // The caller owns the returned descriptor and closes it. The lines keep their own
        // descriptors, so they must outlive its use. Registration is level-triggered: the set
        // stays readable until the waiting records have been read.
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return -1;
        for (Line* l : lines) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = static_cast<GpiodLine*>(l)->fd();
            if (::epoll_ctl(ep, EPOLL_CTL_ADD, ev.data.fd, &ev) != 0) {
                ::close(ep);
                return -1;
            }
        }
        return ep;
    }
};

}  // namespace

// Built on the first call and shared by all callers. It keeps no state of its own; open chips are
// held by the lines.
Backend& system_backend() {
    static GpiodBackend backend;
    return backend;
}

}  // namespace tavik::gpio

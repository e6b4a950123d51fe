#pragma once
// A stand-in for the kernel's GPIO chips under the character-device backend,
// for tests: chips by path and label, every ioctl recorded with its argument
// as it came in, each taken apart by the interface's published layout
// (request codes, byte offsets), not by the kernel header the backend is
// built on, so a wrong call or structure cannot confirm itself. A requested
// line's descriptor is a pipe: the test writes 16-byte edge records into its
// other end, which the backend reads and polls as from the kernel.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gpio/cdev_backend.hpp"

namespace tavik::gpio::test {

// The interface's request codes: _IOR/_IOWR(0xB4, nr, size) with the sizes of
// gpiochip_info (68), gpiohandle_request (364), gpioevent_request (48) and
// gpiohandle_data (64).
inline constexpr unsigned long kChipInfo = 0x8044B401;
inline constexpr unsigned long kLineHandle = 0xC16CB403;
inline constexpr unsigned long kLineEvent = 0xC030B404;
inline constexpr unsigned long kGetValues = 0xC040B408;
inline constexpr unsigned long kSetValues = 0xC040B409;

inline uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
inline std::string text_at(const std::vector<uint8_t>& b, size_t at, size_t field) {
    const char* p = reinterpret_cast<const char*>(&b[at]);
    return {p, ::strnlen(p, field)};
}

// A 16-byte edge record as the kernel writes it.
inline std::vector<uint8_t> record(uint64_t timestamp_ns, uint32_t id) {
    std::vector<uint8_t> r(16, 0xEE);  // the padding is whatever the kernel left there
    std::memcpy(&r[0], &timestamp_ns, 8);
    std::memcpy(&r[8], &id, 4);
    return r;
}

// Safe to call from the card's threads and the test at once.
class StandInKernel final : public CdevKernel {
public:
    struct Call {
        std::string chip;  // the label of the chip or of the line's chip
        unsigned long request;
        std::vector<uint8_t> arg;  // as it came in
    };

    ~StandInKernel() override {
        for (auto& [fd, l] : lines_) ::close(l.write_end);
        for (auto& [fd, c] : chip_fds_) ::close(fd);
        for (auto& [path, chip] : chips_) std::filesystem::remove(path);
    }
    // A chip at dir/name (a plain file stands for the device node).
    void add_chip(const std::string& dir, const std::string& name, const std::string& label, uint32_t lines) {
        std::filesystem::create_directories(dir);
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "";
        std::lock_guard lock(mutex_);
        chips_[path] = {label, lines};
    }
    // Another process holds the line: its request fails with EBUSY.
    void set_busy(const std::string& label, uint32_t offset) {
        std::lock_guard lock(mutex_);
        busy_.insert({label, offset});
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // What the line held by the backend reads (or was driven to); nothing when not held.
    std::optional<bool> level(const std::string& label, uint32_t offset) {
        std::lock_guard lock(mutex_);
        const Line* l = find(label, offset);
        return l ? std::optional<bool>(l->level) : std::nullopt;
    }
    void set_level(const std::string& label, uint32_t offset, bool high) {
        std::lock_guard lock(mutex_);
        if (Line* l = find(label, offset)) l->level = high;
    }
    // The test's end of the held line's descriptor, for edge records; -1 when not held.
    int write_end(const std::string& label, uint32_t offset) {
        std::lock_guard lock(mutex_);
        const Line* l = find(label, offset);
        return l ? l->write_end : -1;
    }

    bool is_char_device(const std::string& path) override {
        std::lock_guard lock(mutex_);
        return chips_.count(path) != 0;
    }
    int open(const std::string& path) override {
        std::lock_guard lock(mutex_);
        if (!chips_.count(path)) {
            errno = ENOENT;
            return -1;
        }
        int fd = ::eventfd(0, EFD_CLOEXEC);
        forget(fd);
        chip_fds_[fd] = path;
        return fd;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        std::lock_guard lock(mutex_);
        const size_t size = (request >> 16) & 0x3FFF;
        auto* bytes = static_cast<uint8_t*>(arg);
        Call call{"", request, std::vector<uint8_t>(bytes, bytes + size)};
        const auto chip_it = chip_fds_.find(fd);
        const auto line_it = lines_.find(fd);
        if (chip_it != chip_fds_.end()) call.chip = chips_[chip_it->second].label;
        if (line_it != lines_.end()) call.chip = line_it->second.chip;
        calls_.push_back(call);
        if (chip_it != chip_fds_.end()) {
            const Chip& chip = chips_[chip_it->second];
            switch (request) {
                case kChipInfo:
                    std::memset(bytes, 0, 68);
                    std::memcpy(bytes, "gpiochip", 8);
                    chip.label.copy(reinterpret_cast<char*>(bytes + 32), 31);
                    std::memcpy(bytes + 64, &chip.lines, 4);
                    return 0;
                case kLineHandle: return grant(chip, u32_at(call.arg, 0), bytes + 360);
                case kLineEvent: return grant(chip, u32_at(call.arg, 0), bytes + 44);
            }
        } else if (line_it != lines_.end()) {
            switch (request) {
                case kSetValues: line_it->second.level = bytes[0] != 0; return 0;
                case kGetValues:
                    std::memset(bytes, 0, 64);
                    bytes[0] = line_it->second.level ? 1 : 0;
                    return 0;
            }
        }
        errno = ENOTTY;
        return -1;
    }

private:
    struct Chip {
        std::string label;
        uint32_t lines;
    };
    struct Line {
        std::string chip;
        uint32_t offset = 0;
        int write_end = -1;
        bool level = false;
    };
    Line* find(const std::string& label, uint32_t offset) {
        for (auto& [fd, l] : lines_)
            if (l.chip == label && l.offset == offset) return &l;
        return nullptr;
    }
    int grant(const Chip& chip, uint32_t offset, uint8_t* fd_field) {
        if (offset >= chip.lines) {
            errno = EINVAL;
            return -1;
        }
        if (busy_.count({chip.label, offset})) {
            errno = EBUSY;
            return -1;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
        forget(ends[0]);
        forget(ends[1]);
        lines_[ends[0]] = {chip.label, offset, ends[1], false};
        std::memcpy(fd_field, &ends[0], 4);
        return 0;
    }
    // The backend closed what it held under this number, which is new now.
    void forget(int fd) {
        chip_fds_.erase(fd);
        if (auto old = lines_.find(fd); old != lines_.end()) {
            ::close(old->second.write_end);
            lines_.erase(old);
        }
    }
    std::mutex mutex_;
    std::map<std::string, Chip> chips_;  // by path
    std::set<std::pair<std::string, uint32_t>> busy_;
    std::vector<Call> calls_;
    std::map<int, std::string> chip_fds_;
    std::map<int, Line> lines_;
};

}  // namespace tavik::gpio::test

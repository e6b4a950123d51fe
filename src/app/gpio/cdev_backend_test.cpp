// The character-device backend against a stand-in kernel: every request it
// makes is taken apart here by the interface's published layout (request
// codes, byte offsets), not by the kernel header the backend is built on, so
// a wrong call or structure cannot confirm itself. Line descriptors are pipes,
// so edge records are real 16-byte writes, read and polled as from the kernel.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "common/sys_path.hpp"
#include "gpio/cdev_backend.hpp"
#include "gpio/parse.hpp"

namespace tavik::gpio {
namespace {

// The interface's request codes: _IOR/_IOWR(0xB4, nr, size) with the sizes of
// gpiochip_info (68), gpiohandle_request (364), gpioevent_request (48) and
// gpiohandle_data (64).
constexpr unsigned long kChipInfo = 0x8044B401;
constexpr unsigned long kLineHandle = 0xC16CB403;
constexpr unsigned long kLineEvent = 0xC030B404;
constexpr unsigned long kGetValues = 0xC040B408;
constexpr unsigned long kSetValues = 0xC040B409;

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
std::string text_at(const std::vector<uint8_t>& b, size_t at, size_t field) {
    const char* p = reinterpret_cast<const char*>(&b[at]);
    return {p, ::strnlen(p, field)};
}

// A 16-byte edge record as the kernel writes it.
std::vector<uint8_t> record(uint64_t timestamp_ns, uint32_t id) {
    std::vector<uint8_t> r(16, 0xEE);  // the padding is whatever the kernel left there
    std::memcpy(&r[0], &timestamp_ns, 8);
    std::memcpy(&r[8], &id, 4);
    return r;
}

class StandInKernel final : public CdevKernel {
public:
    struct Chip {
        std::string label;
        uint32_t lines;
    };
    struct Call {
        std::string chip;  // the label of the chip or of the line's chip
        unsigned long request;
        std::vector<uint8_t> arg;  // as it came in
    };
    struct LineState {
        std::string chip;
        int write_end = -1;  // the test's side of the line's descriptor
        bool level = false;
    };

    ~StandInKernel() override {
        for (auto& [fd, l] : lines_) ::close(l.write_end);
        for (auto& [fd, c] : chip_fds_) ::close(fd);
    }
    std::map<std::string, Chip> chips;  // by path
    std::set<std::pair<std::string, uint32_t>> busy;
    std::vector<Call> calls;

    bool is_char_device(const std::string& path) override { return chips.count(path) != 0; }
    int open(const std::string& path) override {
        if (!chips.count(path)) {
            errno = ENOENT;
            return -1;
        }
        int fd = ::eventfd(0, EFD_CLOEXEC);
        forget(fd);
        chip_fds_[fd] = path;
        return fd;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        const size_t size = (request >> 16) & 0x3FFF;
        auto* bytes = static_cast<uint8_t*>(arg);
        Call call{"", request, std::vector<uint8_t>(bytes, bytes + size)};
        if (chip_fds_.count(fd)) call.chip = chips[chip_fds_[fd]].label;
        if (lines_.count(fd)) call.chip = lines_[fd].chip;
        calls.push_back(call);
        if (chip_fds_.count(fd)) {
            const Chip& chip = chips[chip_fds_[fd]];
            switch (request) {
                case kChipInfo:
                    std::memset(bytes, 0, 68);
                    std::snprintf(reinterpret_cast<char*>(bytes), 32, "gpiochip%zu", chip_fds_[fd].size());
                    chip.label.copy(reinterpret_cast<char*>(bytes + 32), 31);
                    std::memcpy(bytes + 64, &chip.lines, 4);
                    return 0;
                case kLineHandle: return grant(chip, u32_at(call.arg, 0), bytes + 360);
                case kLineEvent: return grant(chip, u32_at(call.arg, 0), bytes + 44);
            }
        } else if (lines_.count(fd)) {
            switch (request) {
                case kSetValues: lines_[fd].level = bytes[0] != 0; return 0;
                case kGetValues:
                    std::memset(bytes, 0, 64);
                    bytes[0] = lines_[fd].level ? 1 : 0;
                    return 0;
            }
        }
        errno = ENOTTY;
        return -1;
    }

    // The line whose handle the backend got with the latest request.
    LineState& last_line() { return lines_.at(last_fd_); }

private:
    int grant(const Chip& chip, uint32_t offset, uint8_t* fd_field) {
        if (offset >= chip.lines) {
            errno = EINVAL;
            return -1;
        }
        if (busy.count({chip.label, offset})) {
            errno = EBUSY;
            return -1;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
        forget(ends[0]);
        lines_[ends[0]] = {chip.label, ends[1], false};
        last_fd_ = ends[0];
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
    std::map<int, std::string> chip_fds_;
    std::map<int, LineState> lines_;
    int last_fd_ = -1;
};

class CdevBackend_ : public ::testing::Test {
public:
    void SetUp() override {
        dev = sys_path("/dev");
        std::filesystem::create_directories(dev);
        // Three chips, listed out of name order; the search goes by label.
        add("gpiochip2", kGpioC, 32);
        add("gpiochip0", kGpioA, 32);
        add("gpiochip1", "74hc595", 8);
        backend = cdev_backend(kernel);
    }
    void TearDown() override {
        backend.reset();
        for (auto& [path, chip] : kernel.chips) std::filesystem::remove(path);
    }
    void add(const std::string& name, const std::string& label, uint32_t lines) {
        const std::string path = dev + "/" + name;
        std::ofstream(path) << "";
        kernel.chips[path] = {label, lines};
    }
    std::unique_ptr<Line> take(const char* label, unsigned offset, Request how, const char* consumer) {
        auto line = take_line(*backend, {label, offset}, how, consumer, "");
        EXPECT_TRUE(line) << (line ? "" : line.error());
        return line ? std::move(*line) : nullptr;
    }

    std::string dev;
    StandInKernel kernel;
    std::unique_ptr<Backend> backend;
};

// What each kind of line asks of the kernel: one request, on the chip with
// the label, by the interface's own codes and fields.
TEST_F(CdevBackend_, RequestsAreTheLineHandleAndLineEventCalls) {
    struct Case {
        const char* name;
        const char* chip;
        unsigned offset;
        Request how;
        const char* consumer;
    } cases[] = {
        {"output", kGpioC, 4, Request::Output, "tavik-app"},
        {"input", kGpioA, 31, Request::Input, "tavik-app"},
        {"falling edges", kGpioA, 6, Request::FallingEdges, "tavik-app-events"},
        {"pull-up", "74hc595", 7, Request::Output, "tavik-app"},
        {"label cut to 31", kGpioC, 0, Request::Output, "a-consumer-label-of-forty-characters-xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kernel.calls.clear();
        auto line = take(c.chip, c.offset, c.how, c.consumer);
        ASSERT_TRUE(line);
        ASSERT_FALSE(kernel.calls.empty());
        // The search asked every chip up to the match, then the match again.
        for (size_t i = 0; i + 1 < kernel.calls.size(); ++i) EXPECT_EQ(kernel.calls[i].request, kChipInfo);
        const auto& req = kernel.calls.back();
        EXPECT_EQ(req.chip, c.chip);
        const std::string label = std::string(c.consumer).substr(0, 31);
        if (c.how == Request::FallingEdges) {
            ASSERT_EQ(req.request, kLineEvent);
            ASSERT_EQ(req.arg.size(), 48u);
            EXPECT_EQ(u32_at(req.arg, 0), c.offset);
            EXPECT_EQ(u32_at(req.arg, 4), 0x01u) << "handle flags: input";
            EXPECT_EQ(u32_at(req.arg, 8), 0x02u) << "event flags: falling edge only";
            EXPECT_EQ(text_at(req.arg, 12, 32), label);
        } else {
            ASSERT_EQ(req.request, kLineHandle);
            ASSERT_EQ(req.arg.size(), 364u);
            EXPECT_EQ(u32_at(req.arg, 356), 1u) << "one line";
            EXPECT_EQ(u32_at(req.arg, 0), c.offset);
            EXPECT_EQ(u32_at(req.arg, 256), c.how == Request::Output ? 0x02u : 0x01u) << "direction flags";
            EXPECT_EQ(req.arg[260], 0) << "default value low";
            EXPECT_EQ(text_at(req.arg, 324, 32), label);
        }
    }
}

TEST_F(CdevBackend_, DrivesAndReadsThroughTheHandleValueCalls) {
    auto out = take(kGpioC, 9, Request::Output, "tavik-app");
    ASSERT_TRUE(out);
    for (bool high : {true, false, true}) {
        kernel.calls.clear();
        ASSERT_TRUE(out->set(high).ok());
        ASSERT_EQ(kernel.calls.size(), 1u);
        EXPECT_EQ(kernel.calls[0].request, kSetValues);
        EXPECT_EQ(kernel.calls[0].arg[0], high ? 1 : 0);
        EXPECT_EQ(kernel.last_line().level, high);
    }
    // An event handle's level is read by the same call on its own descriptor.
    auto in = take(kGpioA, 6, Request::FallingEdges, "tavik-app-events");
    ASSERT_TRUE(in);
    for (bool level : {true, false}) {
        kernel.last_line().level = level;
        kernel.calls.clear();
        auto got = in->get();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, level);
        ASSERT_EQ(kernel.calls.size(), 1u);
        EXPECT_EQ(kernel.calls[0].request, kGetValues);
        EXPECT_EQ(kernel.calls[0].chip, kGpioA);
    }
}

// The edge records of an event line: 16 bytes each, read one at a time after
// the wait says the line has one.
TEST_F(CdevBackend_, EdgeRecordsFromTheEventLine) {
    auto a = take(kGpioA, 6, Request::FallingEdges, "tavik-app-events");
    const int a_end = kernel.last_line().write_end;
    auto b = take(kGpioA, 4, Request::FallingEdges, "tavik-app-events");
    const int b_end = kernel.last_line().write_end;
    ASSERT_TRUE(a && b);
    Line* lines[] = {a.get(), b.get()};
    EXPECT_FALSE(backend->wait_events(lines, 0)) << "nothing pending";

    const uint64_t late = 0x0123'4567'89AB'CDEFull;  // past 2038 and 2106 in nanoseconds
    std::vector<uint8_t> bytes = record(1'000'000'000, 2);
    auto more = record(late, 1);
    bytes.insert(bytes.end(), more.begin(), more.end());
    ASSERT_EQ(::write(b_end, bytes.data(), bytes.size()), 32);
    auto ready = backend->wait_events(lines, 1000);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, (std::vector<bool>{false, true}));
    auto first = b->read_event();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->timestamp_ns, 1'000'000'000u);
    EXPECT_FALSE(first->rising);
    auto second = b->read_event();
    ASSERT_TRUE(second) << "one record a read: the second is still there";
    EXPECT_EQ(second->timestamp_ns, late);
    EXPECT_TRUE(second->rising);

    // A short record or an id that is neither edge is a failed read, never an edge.
    auto unknown = record(5, 3);
    ASSERT_EQ(::write(a_end, unknown.data(), 16), 16);
    EXPECT_FALSE(a->read_event());
    ASSERT_EQ(::write(a_end, unknown.data(), 12), 12);
    EXPECT_FALSE(a->read_event());
}

TEST(CdevEdgeRecord, ParsesTheRecordLayout) {
    struct Case {
        uint64_t timestamp;
        uint32_t id;
        bool valid;
        bool rising;
    } cases[] = {
        {0, 1, true, true},
        {UINT64_MAX, 2, true, false},
        {4'102'444'800'000'000'000ull, 2, true, false},  // 2100-01-01
        {7, 0, false, false},
        {7, 3, false, false},
        {7, 0x0100'0002, false, false},  // the id is all four bytes, not the low one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = record(c.timestamp, c.id);
        auto e = parse_edge_record(std::span<const uint8_t, 16>(r.data(), 16));
        ASSERT_EQ(e.has_value(), c.valid);
        if (!e) continue;
        EXPECT_EQ(e->timestamp_ns, c.timestamp);
        EXPECT_EQ(e->rising, c.rising);
    }
}

TEST_F(CdevBackend_, FailuresCarryTheKernelsText) {
    kernel.busy.insert({kGpioC, 9});
    auto busy = take_line(*backend, {kGpioC, 9}, Request::Output, "tavik-app", "[gpio] ");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Device or resource busy (os error 16)");
    auto offset = take_line(*backend, {"74hc595", 8}, Request::Output, "tavik-app", "[gpio] ");
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error(), "Invalid argument (os error 22)");
    auto missing = take_line(*backend, {kGpioB, 12}, Request::Output, "tavik-app", "[gpio] ");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "[gpio] Failed to find the chip: b0004100.nuc980-gpio");
}

}  // namespace
}  // namespace tavik::gpio

#include "gpio_fake/fake_gpio.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace tavik::gpio {

class FakeLine final : public Line {
public:
    FakeLine(FakeGpio& gpio, FakeGpio::Key key) : gpio_(gpio), key_(std::move(key)) {}
    ~FakeLine() override {
        std::lock_guard lock(gpio_.mutex_);
        gpio_.lines_[key_].requested = false;
    }
    Status set(bool high) override {
        std::lock_guard lock(gpio_.mutex_);
        auto& l = gpio_.lines_[key_];
        if (l.fail_io) return err("Input/output error (os error 5)");
        if (l.how != Request::Output) return err("Operation not permitted (os error 1)");
        l.level = high;
        l.writes.push_back(high);
        return {};
    }
    Result<bool> get() override {
        std::lock_guard lock(gpio_.mutex_);
        auto& l = gpio_.lines_[key_];
        if (l.fail_io) return err("Input/output error (os error 5)");
        return l.level;
    }
    Result<EdgeEvent> read_event() override {
        std::lock_guard lock(gpio_.mutex_);
        auto& l = gpio_.lines_[key_];
        if (l.pending.empty()) return err("Resource temporarily unavailable (os error 11)");
        EdgeEvent e = l.pending.front();
        l.pending.erase(l.pending.begin());
        gpio_.ring_locked();
        gpio_.changed_.notify_all();
        return e;
    }
    const FakeGpio::Key& key() const { return key_; }

private:
    FakeGpio& gpio_;
    FakeGpio::Key key_;
};

class FakeChipLine final : public ChipLine {
public:
    FakeChipLine(FakeGpio& gpio, FakeGpio::Key key) : gpio_(gpio), key_(std::move(key)) {}
    Result<std::unique_ptr<Line>> request(Request how, const std::string& consumer) override {
        std::lock_guard lock(gpio_.mutex_);
        auto& l = gpio_.lines_[key_];
        if (l.busy || l.requested) return err("Device or resource busy (os error 16)");
        l.requested = true;
        l.how = how;
        l.consumer = consumer;
        if (how == Request::Output) l.level = false;
        return std::unique_ptr<Line>(std::make_unique<FakeLine>(gpio_, key_));
    }

private:
    FakeGpio& gpio_;
    FakeGpio::Key key_;
};

FakeGpio::FakeGpio() : bell_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FakeGpio::~FakeGpio() {
    if (bell_ >= 0) ::close(bell_);
}

void FakeGpio::ring_locked() {
    bool pending = false;
    for (const auto& [k, l] : lines_) pending = pending || !l.pending.empty();
    if (pending == rung_ || bell_ < 0) return;
    uint64_t n = 1;
    if (pending)
        (void)!::write(bell_, &n, sizeof n);
    else
        (void)!::read(bell_, &n, sizeof n);
    rung_ = pending;
}

int FakeGpio::events_descriptor(std::span<Line* const>) {
    return bell_ < 0 ? -1 : ::fcntl(bell_, F_DUPFD_CLOEXEC, 0);
}

void FakeGpio::clear() {
    std::lock_guard lock(mutex_);
    chips_.clear();
    lines_.clear();
    ring_locked();
}

void FakeGpio::add_chip(const std::string& label, unsigned lines) {
    std::lock_guard lock(mutex_);
    chips_[label] = lines;
}

void FakeGpio::set_busy(const std::string& label, unsigned offset) {
    std::lock_guard lock(mutex_);
    lines_[{label, offset}].busy = true;
}

void FakeGpio::set_fail_io(const std::string& label, unsigned offset, bool fail) {
    std::lock_guard lock(mutex_);
    lines_[{label, offset}].fail_io = fail;
}

void FakeGpio::set_level(const std::string& label, unsigned offset, bool high) {
    std::lock_guard lock(mutex_);
    lines_[{label, offset}].level = high;
}

void FakeGpio::push_edges(const std::vector<Edge>& edges) {
    std::lock_guard lock(mutex_);
    for (const auto& e : edges) lines_[{e.label, e.offset}].pending.push_back({e.timestamp_ns, e.rising});
    ring_locked();
    changed_.notify_all();
}

FakeGpio::LineState FakeGpio::line(const std::string& label, unsigned offset) {
    std::lock_guard lock(mutex_);
    return lines_[{label, offset}];
}

bool FakeGpio::drained(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const auto& [k, l] : lines_)
            if (!l.pending.empty()) return false;
        return true;
    });
}

Result<std::unique_ptr<ChipLine>, OpenError> FakeGpio::open_line(std::string_view label, unsigned offset) {
    std::lock_guard lock(mutex_);
    auto chip = chips_.find(std::string(label));
    if (chip == chips_.end()) return Err<OpenError>{{OpenError::Kind::NotFound, std::string(label)}};
    if (offset >= chip->second) return Err<OpenError>{{OpenError::Kind::Offset, "Invalid argument (os error 22)"}};
    return std::unique_ptr<ChipLine>(std::make_unique<FakeChipLine>(*this, Key{std::string(label), offset}));
}

std::optional<std::vector<bool>> FakeGpio::wait_events(std::span<Line* const> lines, int timeout_ms) {
    std::unique_lock lock(mutex_);
    std::vector<bool> ready(lines.size());
    auto any = [&] {
        bool some = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            ready[i] = !lines_[static_cast<FakeLine*>(lines[i])->key()].pending.empty();
            some = some || ready[i];
        }
        return some;
    };
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), any)) return std::nullopt;
    return ready;
}

}  // namespace tavik::gpio

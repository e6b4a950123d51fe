#include "common/clock.hpp"

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/os_error.hpp"

namespace tavik {
namespace {
// Set while the wall clock cannot be read, so one outage prints one line.
std::atomic<bool> g_wall_clock_failed{false};
std::atomic<WallClockSource> g_wall_clock_source{nullptr};
}  // namespace

void set_wall_clock_source(WallClockSource source) { g_wall_clock_source.store(source, std::memory_order_release); }

Result<timespec> read_wall_clock() {
    timespec ts{};
    const WallClockSource source = g_wall_clock_source.load(std::memory_order_acquire);
    if ((source ? source(&ts) : ::clock_gettime(CLOCK_REALTIME, &ts)) != 0) {
        std::string text = last_os_error();
        if (!g_wall_clock_failed.exchange(true, std::memory_order_relaxed))
            console_err(fmt::format("[app] the wall clock cannot be read: {}\n", text));
        return err(std::move(text));
    }
    if (g_wall_clock_failed.load(std::memory_order_relaxed)) g_wall_clock_failed.store(false, std::memory_order_relaxed);
    return ts;
}

Result<int64_t> wall_clock_secs() {
    auto ts = read_wall_clock();
    if (!ts) return err(ts.error());
    return static_cast<int64_t>(ts->tv_sec);
}

Result<uint64_t> monotonic_ms() {
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return err(last_os_error());
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

timespec wall_now() {
    auto ts = read_wall_clock();
    return ts ? *ts : timespec{};
}
uint64_t timespec_to_ms(const timespec& ts) {
    if (ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}
uint64_t now_secs() {
    timespec ts = wall_now();
    return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
}
uint64_t now_ms() { return timespec_to_ms(wall_now()); }

std::string format_rfc3339(const timespec& ts) {
    time_t secs = ts.tv_sec;
    tm t{};
    gmtime_r(&secs, &t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    long ns = ts.tv_nsec;
    if (ns != 0) {
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            out += fmt::format(".{:06}", ns / 1'000);
        else
            out += fmt::format(".{:09}", ns);
    }
    out += "+00:00";
    return out;
}
std::string now_rfc3339() { return format_rfc3339(wall_now()); }
}  // namespace tavik

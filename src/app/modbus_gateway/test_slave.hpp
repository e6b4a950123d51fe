#pragma once
// A simulated Modbus RTU slave on the controller side of a pseudo-terminal,
// with fault injection: silence, exception answers, a damaged checksum,
// slow byte-by-byte answers, a late answer, answers sent twice and a unit
// that never answers. It answers every other unit identifier (so a test can
// see which one the gateway used) and records every request it receives.
// Answers are built here byte by byte, checksum included, not with the codec
// under test.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace tavik::modbus::test {

// The RTU checksum bit by bit (reflected polynomial 0xA001 from 0xFFFF), apart
// from the codec's table.
constexpr uint16_t slave_crc16(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}
// Frames of the Modbus serial line documents: 01 03 00 00 00 01 84 0A and
// 11 03 00 6B 00 03 76 87 (checksum low byte first).
static_assert(slave_crc16(std::array<uint8_t, 6>{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}) == 0x0A84);
static_assert(slave_crc16(std::array<uint8_t, 6>{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}) == 0x8776);

class SimulatedSlave {
public:
    // Doubled: every answer goes out again after the repeat delay.
    enum class Mode { Normal, Silent, Exception, BadCrc, Slow, Doubled };
    struct Seen {
        uint8_t unit;
        std::vector<uint8_t> pdu;
        std::chrono::steady_clock::time_point at;
    };

    SimulatedSlave() {
        char name[128];
        termios raw{};
        cfmakeraw(&raw);
        if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) return;
        // A name of its own: the port registry is process-wide and never
        // forgets a gateway's claim, while the kernel reuses pty numbers.
        path_ = dir_.file("line");
        if (::symlink(name, path_.c_str()) != 0) return;
        for (int i = 0; i < 1000; ++i) holding_[i] = static_cast<uint16_t>(i + 1);
        thread_ = std::thread([this] { run(); });
        answerer_ = std::thread([this] { answer(); });
    }
    SimulatedSlave(const SimulatedSlave&) = delete;
    SimulatedSlave& operator=(const SimulatedSlave&) = delete;
    ~SimulatedSlave() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (answerer_.joinable()) answerer_.join();
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    const std::string& path() const { return path_; }
    void set_mode(Mode m, uint8_t exception_code = 0x02) {
        exception_ = exception_code;
        mode_ = m;
    }
    // The next request is answered `by` late (after the gateway's time-out).
    void answer_next_late(std::chrono::milliseconds by) { late_by_ = by; }
    // Requests to `unit` go unanswered from now on, whatever the mode.
    void silence_unit(uint8_t unit) { silent_unit_ = unit; }
    void set_repeat_delay(std::chrono::milliseconds d) { repeat_after_ = d; }
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // When each answer was written, repeats included, in order.
    std::vector<std::chrono::steady_clock::time_point> answered() {
        std::lock_guard lock(mu_);
        return answered_;
    }
    // Requests whose checksum was wrong.
    int bad_crc_requests() {
        std::lock_guard lock(mu_);
        return bad_crc_requests_;
    }
    uint16_t holding(uint16_t addr) {
        std::lock_guard lock(mu_);
        return holding_[addr % 1000];
    }

private:
    static std::size_t request_length(const std::vector<uint8_t>& b) {
        if (b.size() < 2) return 0;
        uint8_t f = b[1];
        if (f >= 1 && f <= 6) return 8;
        if (f == 0x0F || f == 0x10) return b.size() < 7 ? 0 : 9u + b[6];
        return 8;  // anything else: take 8 bytes and answer illegal function
    }

    void run() {
        std::vector<uint8_t> buf;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t chunk[300];
            ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) continue;
            buf.insert(buf.end(), chunk, chunk + n);
            for (;;) {
                std::size_t len = request_length(buf);
                if (len == 0 || buf.size() < len) break;
                std::vector<uint8_t> frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
                buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
                // Seen when it arrives, answered in turn: a slave busy with
                // a late answer still shows when the next request came.
                std::lock_guard lock(mu_);
                const uint16_t crc = static_cast<uint16_t>(frame[len - 2] | frame[len - 1] << 8);
                if (crc != slave_crc16(std::span(frame).first(len - 2))) ++bad_crc_requests_;
                seen_.push_back({frame[0], std::vector<uint8_t>(frame.begin() + 1, frame.end() - 2),
                                 std::chrono::steady_clock::now()});
                pending_.push_back(std::move(frame));
                wake_.notify_all();
            }
        }
    }

    void answer() {
        for (;;) {
            std::vector<uint8_t> frame;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
                if (stop_) return;
                frame = std::move(pending_.front());
                pending_.erase(pending_.begin());
            }
            handle(frame);
        }
    }

    static void put16(std::vector<uint8_t>& out, uint16_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }

    void handle(const std::vector<uint8_t>& frame) {
        uint8_t unit = frame[0], f = frame[1];
        Mode mode = mode_;
        if (mode == Mode::Silent || silent_unit_ == unit) return;
        std::this_thread::sleep_for(late_by_.exchange(std::chrono::milliseconds(0)));
        uint16_t addr = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
        uint16_t qty = static_cast<uint16_t>(frame[4] << 8 | frame[5]);
        std::vector<uint8_t> out{unit};
        if (mode == Mode::Exception) {
            out.push_back(static_cast<uint8_t>(f | 0x80));
            out.push_back(exception_);
        } else if (f == 0x03 || f == 0x04) {
            out.push_back(f);
            out.push_back(static_cast<uint8_t>(qty * 2));
            std::lock_guard lock(mu_);
            for (uint16_t i = 0; i < qty; ++i) put16(out, holding_[(addr + i) % 1000]);
        } else if (f == 0x01 || f == 0x02) {
            out.push_back(f);
            auto bytes = static_cast<uint8_t>((qty + 7) / 8);
            out.push_back(bytes);
            for (uint8_t i = 0; i < bytes; ++i) out.push_back(0x55);  // on, off, on, ...
            if (qty % 8) out.back() &= static_cast<uint8_t>((1u << (qty % 8)) - 1);
        } else if (f == 0x05 || f == 0x06 || f == 0x0F || f == 0x10) {
            if (f == 0x06) {
                std::lock_guard lock(mu_);
                holding_[addr % 1000] = qty;
            } else if (f == 0x10) {
                std::lock_guard lock(mu_);
                for (uint16_t i = 0; i < qty; ++i)
                    holding_[(addr + i) % 1000] = static_cast<uint16_t>(frame[7 + 2 * i] << 8 | frame[8 + 2 * i]);
            }
            out.insert(out.end(), frame.begin() + 1, frame.begin() + 6);
        } else {
            out.push_back(static_cast<uint8_t>(f | 0x80));
            out.push_back(0x01);
        }
        uint16_t crc = slave_crc16(out);
        if (mode == Mode::BadCrc) crc ^= 0x0101;
        out.push_back(static_cast<uint8_t>(crc));
        out.push_back(static_cast<uint8_t>(crc >> 8));
        // The answer counts from just before its last byte goes out: the
        // gateway cannot have it earlier, however this thread is scheduled.
        const auto mark_answered = [&] {
            std::lock_guard lock(mu_);
            answered_.push_back(std::chrono::steady_clock::now());
        };
        if (mode == Mode::Slow) {
            for (size_t i = 0; i < out.size(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (i + 1 == out.size()) mark_answered();
                (void)!::write(master_, &out[i], 1);
            }
        } else {
            mark_answered();
            (void)!::write(master_, out.data(), out.size());
        }
        if (mode == Mode::Doubled) {
            std::this_thread::sleep_for(repeat_after_.load());
            mark_answered();
            (void)!::write(master_, out.data(), out.size());
        }
    }

    int master_ = -1;
    int slave_ = -1;  // held open so the line never hangs up between opens
    test_support::TempDir dir_{"tavik-slave"};
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<Mode> mode_{Mode::Normal};
    std::atomic<uint8_t> exception_{0x02};
    std::atomic<std::chrono::milliseconds> late_by_{std::chrono::milliseconds(0)};
    std::atomic<int> silent_unit_{-1};
    std::atomic<std::chrono::milliseconds> repeat_after_{std::chrono::milliseconds(2)};
    std::mutex mu_;
    std::vector<Seen> seen_;
    int bad_crc_requests_ = 0;
    std::vector<std::chrono::steady_clock::time_point> answered_;
    uint16_t holding_[1000];
    std::vector<std::vector<uint8_t>> pending_;
    std::condition_variable wake_;
    std::thread thread_;
    std::thread answerer_;
};

}  // namespace tavik::modbus::test

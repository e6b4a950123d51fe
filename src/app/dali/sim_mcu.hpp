#pragma once
// A simulated bus-interface microcontroller on a pseudo-terminal, for the link
// tests and the link benchmark. It frames and checks with its own bitwise CRC
// (never the codec under test), answers from a VirtualBus, and a script picks a
// fault per request: silence, a bad CRC, the wrong SEQ, a late or byte-by-byte
// answer, or unsolicited frames sent first.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dali/test_support.hpp"

namespace tavik::dali::testing {

inline uint16_t sim_crc(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// AA LEN SEQ CMD DATA CRClo CRChi.
inline std::vector<uint8_t> sim_frame(uint8_t seq, uint8_t cmd, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body{seq, cmd};
    for (uint8_t b : data) body.push_back(b);
    const uint16_t crc = sim_crc(body);
    std::vector<uint8_t> frame;
    frame.reserve(body.size() + 4);
    frame.push_back(0xAA);
    frame.push_back(static_cast<uint8_t>(data.size() + 4));
    for (uint8_t b : body) frame.push_back(b);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

struct SimRequest {
    uint8_t seq;
    uint8_t cmd;
    std::vector<uint8_t> data;
};

class SimMcu {
public:
    enum class Fault { None, Silent, BadCrc, WrongSeq, ByteByByte };
    struct Action {
        Fault fault = Fault::None;
        std::chrono::milliseconds delay{0};
        std::vector<std::vector<uint8_t>> before;  // raw bytes written before the answer
        std::vector<uint8_t> after;                // raw bytes written with the answer, behind it
    };
    using Script = std::function<Action(const SimRequest&)>;

    explicit SimMcu(VirtualBus& bus) : bus_(bus) {
        int slave = -1;
        char name[128] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        ::close(slave);  // the link under test opens the slave by name
        path_ = name;
        thread_ = std::thread([this] { serve(); });
    }
    ~SimMcu() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) ::close(master_);
    }
    const std::string& path() const { return path_; }

    void set_script(Script script) {
        std::lock_guard lock(mu_);
        script_ = std::move(script);
    }
    // Raw bytes towards the link, at once.
    void inject(const std::vector<uint8_t>& bytes) {
        std::lock_guard lock(write_mu_);
        write_all(bytes);
    }
    std::vector<SimRequest> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Closes the terminal: the link's next read fails and its reopen too.
    void hang_up() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(write_mu_);
        ::close(master_);
        master_ = -1;
    }

private:
    void write_all(const std::vector<uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size() && master_ >= 0) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    void serve() {
        std::vector<uint8_t> buffer;
        uint8_t chunk[256];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) {
                // No slave open yet (or between reopens): nothing to read.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            buffer.insert(buffer.end(), chunk, chunk + n);
            while (true) {
                while (!buffer.empty() && buffer.front() != 0xAA) buffer.erase(buffer.begin());
                if (buffer.size() < 2 || buffer.size() < static_cast<std::size_t>(buffer[1]) + 2) break;
                const std::size_t len = buffer[1];
                std::vector<uint8_t> body(buffer.begin() + 2, buffer.begin() + static_cast<std::ptrdiff_t>(len));
                const uint16_t crc = static_cast<uint16_t>(buffer[len] | buffer[len + 1] << 8);
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len + 2));
                if (len < 4 || sim_crc(body) != crc) continue;
                answer(SimRequest{body[0], body[1], std::vector<uint8_t>(body.begin() + 2, body.end())});
            }
        }
    }

    void answer(const SimRequest& req) {
        Action action;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
            if (script_) action = script_(req);
        }
        McuResult result = bus_.handle(req.cmd, req.data);
        if (action.delay.count() > 0) std::this_thread::sleep_for(action.delay);
        std::lock_guard lock(write_mu_);
        for (const auto& raw : action.before) write_all(raw);
        if (action.fault == Fault::Silent) return;
        if (!result && result.error().kind == DaliTransportError::Kind::Timeout) return;
        const uint8_t seq = action.fault == Fault::WrongSeq ? static_cast<uint8_t>(req.seq + 1) : req.seq;
        std::vector<uint8_t> frame = result ? sim_frame(seq, result->cmd, result->data)
                                            : sim_frame(seq, 0xFF, {result.error().code});
        if (action.fault == Fault::BadCrc) frame.back() ^= 0x5A;
        frame.insert(frame.end(), action.after.begin(), action.after.end());
        if (action.fault == Fault::ByteByByte) {
            for (uint8_t b : frame) {
                write_all({b});
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
            return;
        }
        write_all(frame);
    }

    VirtualBus& bus_;
    int master_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::mutex write_mu_;
    Script script_;
    std::vector<SimRequest> requests_;
};

}  // namespace tavik::dali::testing

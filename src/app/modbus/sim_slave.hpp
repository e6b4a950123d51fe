#pragma once
// A simulated Modbus slave for the master's tests, on a pseudo-terminal (RTU)
// or a loopback TCP listener. Frames are built here with their own CRC and
// MBAP code, never with the codec under test. Faults are chosen by register
// address, so one device serves every case:
//   any other address   holding/input registers hold address + index (+ generation), coils alternate
//   900  silence               901  exception 0x02 (illegal data address)
//   902  one register short    903  bad CRC (RTU) / wrong protocol id (TCP)
//   904  answer from unit+1    905  answer after 300 ms
//   906  answer byte by byte   907  hang up (TCP) / noise (RTU)
// Writes are acknowledged and recorded; a write to address 901 gets the exception.
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik::modbus::testing {

inline uint16_t sim_crc(const std::vector<uint8_t>& b) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : b) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

struct SimWrite {
    uint8_t unit;
    std::vector<uint8_t> pdu;
};

class SimSlave {
public:
    enum class Mode { Rtu, Tcp };

    explicit SimSlave(Mode mode) {
        if (mode == Mode::Rtu) {
            char name[128] = {};
            if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
            path_ = name;
            thread_ = std::thread([this] { serve_stream(master_); });
        } else {
            listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 4) != 0)
                throw std::runtime_error("listen");
            socklen_t len = sizeof sa;
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
            port_ = ntohs(sa.sin_port);
            thread_ = std::thread([this] { serve_tcp(); });
        }
    }
    ~SimSlave() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {master_, slave_, listen_})
            if (fd >= 0) ::close(fd);
    }
    const std::string& path() const { return path_; }
    uint16_t port() const { return port_; }
    std::vector<SimWrite> writes() {
        std::lock_guard lock(mu_);
        return writes_;
    }
    int requests() const { return requests_; }
    // Answers written so far (a late one counts once it is on its way).
    int answers() const { return answers_; }
    // Added to every register value, so that a test can make values change.
    std::atomic<uint16_t> generation{0};
    int connections() const { return connections_; }

private:
    static void put16(std::vector<uint8_t>& v, uint16_t x) {
        v.push_back(static_cast<uint8_t>(x >> 8));
        v.push_back(static_cast<uint8_t>(x));
    }

    // The PDU answering a request PDU; empty for silence.
    std::vector<uint8_t> answer(uint8_t unit, const std::vector<uint8_t>& pdu, int& fault) {
        fault = 0;
        const uint8_t fc = pdu[0];
        const uint16_t addr = static_cast<uint16_t>(pdu[1] << 8 | pdu[2]);
        const uint16_t qty = static_cast<uint16_t>(pdu[3] << 8 | pdu[4]);
        if (addr >= 900 && addr <= 907) fault = addr;
        if (fault == 900) return {};
        if (fc >= 5) {
            {
                std::lock_guard lock(mu_);
                writes_.push_back({unit, pdu});
            }
            if (fault == 901) return {static_cast<uint8_t>(fc | 0x80), 0x02};
            return std::vector<uint8_t>(pdu.begin(), pdu.begin() + 5);
        }
        if (fault == 901) return {static_cast<uint8_t>(fc | 0x80), 0x02};
        std::vector<uint8_t> out{fc};
        if (fc == 1 || fc == 2) {
            const std::size_t bytes = (qty + 7u) / 8u;
            out.push_back(static_cast<uint8_t>(bytes));
            for (std::size_t i = 0; i < bytes; ++i) out.push_back(0x55);
            return out;
        }
        const uint16_t n = fault == 902 ? static_cast<uint16_t>(qty - 1) : qty;
        out.push_back(static_cast<uint8_t>(n * 2));
        for (uint16_t i = 0; i < n; ++i) put16(out, static_cast<uint16_t>(addr + i + generation));
        return out;
    }

    void send(int fd, const std::vector<uint8_t>& bytes, bool slowly) {
        if (!slowly) {
            (void)!::write(fd, bytes.data(), bytes.size());
        } else {
            for (uint8_t b : bytes) {
                (void)!::write(fd, &b, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        ++answers_;
    }

    // Reads until `want` bytes are buffered, in time slices so that stop_ is seen.
    bool fill(int fd, std::vector<uint8_t>& buf, std::size_t want) {
        while (buf.size() < want) {
            if (stop_) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t chunk[300];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return false;
            buf.insert(buf.end(), chunk, chunk + n);
        }
        return true;
    }

    void serve_stream(int fd) {
        std::vector<uint8_t> buf;
        while (!stop_) {
            if (!fill(fd, buf, 8)) return;
            std::size_t len = 8;
            if (buf[1] == 15 || buf[1] == 16) {
                if (!fill(fd, buf, 7)) return;
                len = 9u + buf[6];
            }
            if (!fill(fd, buf, len)) return;
            std::vector<uint8_t> frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
            ++requests_;
            const uint8_t unit = frame[0];
            std::vector<uint8_t> pdu(frame.begin() + 1, frame.end() - 2);
            int fault = 0;
            std::vector<uint8_t> reply = answer(unit, pdu, fault);
            if (reply.empty()) continue;
            std::vector<uint8_t> out{static_cast<uint8_t>(fault == 904 ? unit + 1 : unit)};
            out.insert(out.end(), reply.begin(), reply.end());
            const uint16_t crc = sim_crc(out);
            out.push_back(static_cast<uint8_t>(crc & 0xFF));
            out.push_back(static_cast<uint8_t>(crc >> 8));
            if (fault == 903) out.back() ^= 0xFF;
            if (fault == 907) out = {0x00, 0xFF, 0x13, 0x37};
            if (fault == 905) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            send(fd, out, fault == 906);
        }
    }

    void serve_tcp() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::vector<uint8_t> buf;
            while (!stop_) {
                if (!fill(fd, buf, 7)) break;
                const std::size_t len = 6u + static_cast<std::size_t>(buf[4] << 8 | buf[5]);
                if (!fill(fd, buf, len)) break;
                std::vector<uint8_t> frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
                buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
                ++requests_;
                const uint8_t unit = frame[6];
                std::vector<uint8_t> pdu(frame.begin() + 7, frame.end());
                int fault = 0;
                std::vector<uint8_t> reply = answer(unit, pdu, fault);
                if (fault == 907) break;
                if (reply.empty()) continue;
                std::vector<uint8_t> out{frame[0], frame[1], 0, static_cast<uint8_t>(fault == 903 ? 1 : 0)};
                put16(out, static_cast<uint16_t>(reply.size() + 1));
                out.push_back(static_cast<uint8_t>(fault == 904 ? unit + 1 : unit));
                out.insert(out.end(), reply.begin(), reply.end());
                if (fault == 905) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                send(fd, out, fault == 906);
            }
            ::close(fd);
        }
    }

    int master_ = -1, slave_ = -1, listen_ = -1;
    std::string path_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> answers_{0};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<SimWrite> writes_;
};

}  // namespace tavik::modbus::testing

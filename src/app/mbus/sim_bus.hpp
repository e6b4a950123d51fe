#pragma once
// A simulated wired M-Bus line for tests: meters with primary and secondary
// addresses, paged answers that follow the frame count bit, collisions when
// several meters answer, and faulty meters (silent, bad checksum, garbage,
// acknowledging instead of answering), behind the one fake serial line: the
// line's clock is the simulated time (a read that finds nothing advances it by
// its whole timeout) and the bus answers each write the line records. Frames
// are parsed and built here without the codec under test.
#include <memory>
#include <span>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "mbus/test_hex.hpp"
#include "mbus/transport.hpp"
#include "serial/fake_line.hpp"

namespace tavik::mbus::test {

struct SimMeter {
    std::string id;  // 8 digits
    std::string man = "PAD";
    uint8_t version = 1;
    uint8_t medium = 0x07;
    std::optional<uint8_t> address;
    // Record bytes of each page after the header; every page but the last
    // gets the 1F "more records follow" byte.
    std::vector<std::vector<uint8_t>> pages = {hex("04 13 2E 16 00 00")};
    enum class Fault { None, Silent, BadChecksum, Garbage, AckOnRequest } fault = Fault::None;
    bool more_forever = false;  // every page says more records follow
    // The address its replies carry, when not the one asked (how a late answer
    // to an earlier request looks on the line).
    std::optional<uint8_t> reply_address;

    bool selected = false;
    std::size_t page = 0;
    std::optional<bool> last_fcb;
    std::vector<std::vector<uint8_t>> commands;  // raw SND_UD data received

    std::vector<uint8_t> page_reply(uint8_t a) const {
        auto user = long_header(id, man, version, medium);
        const std::size_t p = std::min(page, pages.size() - 1);
        user.insert(user.end(), pages[p].begin(), pages[p].end());
        if (more_forever || p + 1 < pages.size()) user.push_back(0x1F);
        auto f = rsp_ud(reply_address.value_or(a), user);
        if (fault == Fault::BadChecksum) f[f.size() - 2] ^= 0x55;
        return f;
    }
};

class SimBus {
public:
    // A fake line with a bus behind it; the line owns the bus.
    static std::pair<std::unique_ptr<serial::FakeSerialLine>, SimBus*> line() {
        auto fake = std::make_unique<serial::FakeSerialLine>();
        auto bus = std::shared_ptr<SimBus>(new SimBus(*fake));
        fake->on_write = [bus](std::span<const uint8_t> bytes) { bus->handle_write(bytes); };
        return {std::move(fake), bus.get()};
    }

    serial::FakeSerialLine& port;
    std::vector<SimMeter> meters;
    std::vector<std::vector<uint8_t>>& written;
    std::vector<Duration>& sleeps;
    // Bytes that arrive whatever was sent (line noise), before the next reply.
    std::vector<uint8_t> noise;

    // Simulated time since the line was made.
    Duration elapsed() const { return port.clock - start_; }
    void fail_writes() {
        port.fail_writes = serial::SerialError{serial::SerialErrorKind::Os, 5, "Input/output error (os error 5)"};
    }

    std::vector<std::string> written_hex() const {
        std::vector<std::string> out;
        for (const auto& w : written) out.push_back(mbus_hex_dump(w));
        return out;
    }

private:
    static bool mask_matches(const std::vector<uint8_t>& f, const SimMeter& m) {
        // Identification bytes 7-10, least significant pair first.
        for (int k = 0; k < 4; ++k) {
            const uint8_t b = f[7 + k];
            const char hi = m.id[static_cast<std::size_t>(6 - 2 * k)], lo = m.id[static_cast<std::size_t>(7 - 2 * k)];
            if ((b >> 4) != 0xF && (b >> 4) != hi - '0') return false;
            if ((b & 0xF) != 0xF && (b & 0xF) != lo - '0') return false;
        }
        const unsigned man = f[11] | (f[12] << 8);
        const unsigned own = ((m.man[0] - 64u) << 10) | ((m.man[1] - 64u) << 5) | (m.man[2] - 64u);
        return man == 0xFFFF || man == own;
    }

    bool addressed(const SimMeter& m, uint8_t a) const { return a == 0xFD ? m.selected : m.address == a; }

    explicit SimBus(serial::FakeSerialLine& fake)
        : port(fake), written(fake.written), sleeps(fake.sleeps), start_(fake.clock) {}

    void handle_write(std::span<const uint8_t> bytes) {
        port.arrive(noise);
        handle(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }

    void answer(const std::vector<std::vector<uint8_t>>& replies) {
        if (replies.empty()) return;
        if (replies.size() > 1) {  // several meters at once: a garbled byte
            port.arrive({0x65});
            return;
        }
        port.arrive(replies[0]);
    }

    void handle(const std::vector<uint8_t>& f) {
        std::vector<std::vector<uint8_t>> replies;
        if (f.size() == 5 && f[0] == 0x10) {
            const uint8_t c = f[1], a = f[2];
            for (auto& m : meters) {
                if (!addressed(m, a) || m.fault == SimMeter::Fault::Silent) continue;
                if (c == 0x40) {
                    m.page = 0;
                    m.last_fcb.reset();
                    if (a == 0xFD) m.selected = false;
                    replies.push_back({0xE5});
                } else if (c == 0x7B || c == 0x5B) {
                    const bool fcb = c == 0x7B;
                    if (m.last_fcb && *m.last_fcb != fcb) ++m.page;
                    m.last_fcb = fcb;
                    if (m.fault == SimMeter::Fault::Garbage) replies.push_back(hex("FF 00 FF"));
                    else if (m.fault == SimMeter::Fault::AckOnRequest) replies.push_back({0xE5});
                    else replies.push_back(m.page_reply(a));
                }
            }
        } else if (f.size() >= 9 && f[0] == 0x68) {
            const uint8_t c = f[4], a = f[5];
            const std::vector<uint8_t> data(f.begin() + 6, f.end() - 2);
            if (c == 0x53 && a == 0xFD && !data.empty() && data[0] == 0x52 && f.size() == 17) {
                for (auto& m : meters) {
                    m.selected = mask_matches(f, m);
                    if (m.selected) {
                        m.page = 0;
                        m.last_fcb.reset();
                        if (m.fault != SimMeter::Fault::Silent) replies.push_back({0xE5});
                    }
                }
            } else if (c == 0x53 && data.size() == 4 && data[0] == 0x51 && data[1] == 0x01 && data[2] == 0x7A) {
                for (auto& m : meters)
                    if (addressed(m, a) && m.fault != SimMeter::Fault::Silent) {
                        m.address = data[3];
                        replies.push_back({0xE5});
                    }
            } else if (c == 0x73) {
                for (auto& m : meters)
                    if (addressed(m, a) && m.fault != SimMeter::Fault::Silent) {
                        m.commands.push_back(data);
                        replies.push_back({0xE5});
                    }
            }
        }
        answer(replies);
    }

    serial::LineInstant start_;
};

}  // namespace tavik::mbus::test

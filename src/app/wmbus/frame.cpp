#include "wmbus/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/hex.hpp"
#include "foundation/crc16.hpp"

namespace tavik::wmbus {

std::optional<ReceivedTelegram> wmbus_take_frame(Bytes& buffer) {
    for (;;) {
        auto start = std::find(buffer.begin(), buffer.end(), kFrameStart);
        if (start == buffer.end()) {
            buffer.clear();
            return std::nullopt;
        }
        buffer.erase(buffer.begin(), start);
        if (buffer.size() < 2) return std::nullopt;
        const std::size_t l = buffer[1];
        if (l < kMinFrameL) {
            buffer.erase(buffer.begin());
            continue;
        }
        if (buffer.size() < l + 3) return std::nullopt;
        if (buffer[l + 2] != kFrameStop) {
            buffer.erase(buffer.begin());
            continue;
        }
        ReceivedTelegram t;
        const std::size_t n = l - 3;
        t.telegram.reserve(n + 1);
        t.telegram.push_back(static_cast<uint8_t>(n));
        t.telegram.insert(t.telegram.end(), buffer.begin() + 2, buffer.begin() + 2 + static_cast<std::ptrdiff_t>(n));
        t.rssi = buffer[l - 1];
        const uint8_t stand_in = static_cast<uint8_t>(l - 2);
        uint16_t reg = crc_en13757_update(0, std::span<const uint8_t>(&stand_in, 1));
        reg = crc_en13757_update(reg, std::span<const uint8_t>(buffer.data() + 2, n));
        reg = crc_en13757_update(reg, std::span<const uint8_t>(&t.rssi, 1));
        const uint16_t carried = static_cast<uint16_t>((buffer[l] << 8) | buffer[l + 1]);
        t.crc_ok = crc_en13757_final(reg) == carried;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(l + 3));
        return t;
    }
}

std::string wmbus_frame_log_line(const ReceivedTelegram& t) {
    return fmt::format("[wmbus] rx {} (rssi {:.1f} dBm, crc {})\n", hex_encode(t.telegram), rssi_dbm(t.rssi),
                       t.crc_ok ? "ok" : "bad");
}

}  // namespace tavik::wmbus

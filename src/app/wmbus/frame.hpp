#pragma once
// The radio module's output, cut into frames: 0x68, L, the telegram from its C
// field on, the RSSI byte, CRC-16/EN-13757 (most significant byte first) and
// 0x16. Pure: bytes in, at most one frame out.
#include <cstdint>
#include <optional>
#include <string>

#include "wmbus/telegram.hpp"

namespace tavik::wmbus {

inline constexpr uint8_t kFrameStart = 0x68;
inline constexpr uint8_t kFrameStop = 0x16;
inline constexpr uint8_t kMinFrameL = 13;

struct ReceivedTelegram {
    Bytes telegram;  // its own length byte first
    uint8_t rssi = 0;
    bool crc_ok = false;
};

// Drops bytes that cannot start a frame; takes one complete frame out of the
// front of the buffer, or leaves the buffer waiting for more bytes.
std::optional<ReceivedTelegram> wmbus_take_frame(Bytes& buffer);

inline double rssi_dbm(uint8_t r) { return -static_cast<double>(r) / 2.0; }

// "[wmbus] rx 1E44... (rssi -45.5 dBm, crc ok)\n"
std::string wmbus_frame_log_line(const ReceivedTelegram& t);

}  // namespace tavik::wmbus

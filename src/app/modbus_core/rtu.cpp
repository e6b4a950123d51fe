#include "modbus_core/rtu.hpp"

#include <fmt/format.h>

#include "common/panic.hpp"
#include "foundation/crc16.hpp"
#include "modbus_core/pdu.hpp"

namespace tavik::modbus {

namespace {

FrameVerdict check_crc(std::span<const uint8_t> bytes, std::size_t total) {
    const uint16_t computed = crc16_modbus(bytes.first(total - 2));
    const uint16_t received = static_cast<uint16_t>(bytes[total - 2] | (bytes[total - 1] << 8));
    if (computed != received) {
        return FrameVerdict::fail(FrameErrorKind::BadCrc,
                                  fmt::format("CRC 0x{:04X} received, 0x{:04X} computed", received, computed));
    }
    return FrameVerdict::done(total);
}

std::chrono::microseconds char_times(uint32_t baud, uint32_t bits, uint64_t per_mille_chars, uint32_t fast) {
    if (baud == 0) panic("RTU character time asked for 0 baud");
    if (baud > 19200) return std::chrono::microseconds(fast);
    return std::chrono::microseconds(uint64_t{bits} * per_mille_chars * 1000 / baud);
}

}  // namespace

std::vector<uint8_t> build_rtu_frame(uint8_t unit, std::span<const uint8_t> pdu) {
    if (pdu.empty() || pdu.size() > max_pdu_size) panic(fmt::format("RTU frame with a PDU of {} bytes", pdu.size()));
    std::vector<uint8_t> frame;
    frame.reserve(pdu.size() + 3);
    frame.push_back(unit);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

std::span<const uint8_t> rtu_pdu(std::span<const uint8_t> frame) {
    if (frame.size() < 4) return {};
    return frame.subspan(1, frame.size() - 3);
}

FrameVerdict check_rtu_response(std::span<const uint8_t> bytes, uint8_t unit, uint8_t function) {
    constexpr std::size_t shortest = 5;  // unit, function, one byte, CRC
    if (bytes.empty()) return FrameVerdict::more(shortest);
    if (bytes[0] != unit) {
        return FrameVerdict::fail(FrameErrorKind::WrongUnit,
                                  fmt::format("response from unit {} to a request for unit {}", bytes[0], unit));
    }
    if (bytes.size() < 2) return FrameVerdict::more(shortest);
    std::size_t total = 0;
    const uint8_t f = bytes[1];
    if (f == (function | 0x80)) {
        total = 5;
    } else if (f != function) {
        return FrameVerdict::fail(
            FrameErrorKind::WrongFunction,
            fmt::format("response function 0x{:02X} to a request with function 0x{:02X}", f, function));
    } else if (f >= 0x01 && f <= 0x04) {
        if (bytes.size() < 3) return FrameVerdict::more(shortest);
        const std::size_t count = bytes[2];
        if (count > 250) {
            return FrameVerdict::fail(FrameErrorKind::WrongByteCount,
                                      fmt::format("{} byte count {} above 250", function_name(f), count));
        }
        if (f >= 0x03 && count % 2 != 0) {
            return FrameVerdict::fail(FrameErrorKind::WrongByteCount,
                                      fmt::format("{} byte count {} is not whole registers", function_name(f), count));
        }
        total = 5 + count;
    } else if (f == 0x05 || f == 0x06 || f == 0x0F || f == 0x10) {
        total = 8;
    } else {
        return FrameVerdict::fail(FrameErrorKind::UnsupportedFunction,
                                  fmt::format("cannot frame a response to function 0x{:02X}", f));
    }
    if (bytes.size() < total) return FrameVerdict::more(total);
    return check_crc(bytes, total);
}

FrameVerdict check_rtu_request(std::span<const uint8_t> bytes) {
    constexpr std::size_t shortest = 8;
    if (bytes.size() < 2) return FrameVerdict::more(shortest);
    const uint8_t f = bytes[1];
    std::size_t total = 0;
    if (f >= 0x01 && f <= 0x06) {
        total = 8;
    } else if (f == 0x0F || f == 0x10) {
        if (bytes.size() < 7) return FrameVerdict::more(9);
        const std::size_t count = bytes[6];
        if (count > 246) {
            return FrameVerdict::fail(FrameErrorKind::Overlong,
                                      fmt::format("{} byte count {} above 246", function_name(f), count));
        }
        total = 9 + count;
    } else {
        return FrameVerdict::fail(FrameErrorKind::UnsupportedFunction,
                                  fmt::format("cannot frame a request with function 0x{:02X}", f));
    }
    if (bytes.size() < total) return FrameVerdict::more(total);
    return check_crc(bytes, total);
}

uint32_t character_bits(uint8_t data_bits, uint8_t stop_bits, bool parity_bit) {
    return uint32_t{data_bits} + stop_bits + (parity_bit ? 1u : 0u);
}

std::chrono::microseconds rtu_t35(uint32_t baud, uint32_t bits) { return char_times(baud, bits, 3500, 1750); }

std::chrono::microseconds rtu_t15(uint32_t baud, uint32_t bits) { return char_times(baud, bits, 1500, 750); }

std::chrono::microseconds rtu_request_pause(uint32_t baud, uint32_t bits, uint64_t polling_delay_ms) {
    constexpr uint64_t kMaxDelayMs = uint64_t{1} << 40;
    const auto delay = std::chrono::microseconds(static_cast<int64_t>(std::min(polling_delay_ms, kMaxDelayMs) * 1000));
    return std::max(rtu_t35(baud, bits), delay);
}

}  // namespace tavik::modbus

// The 868 MHz receiver's packet check and decoding, on any burst of bytes the
// receiver can hand it (up to its 512-byte buffer).
#include <cstddef>
#include <cstdint>
#include <span>

#include "nrv_868/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > tavik::nrv868::kBufferSize) return -1;
    const std::span<const uint8_t> bytes(data, size);
    (void)tavik::nrv868::hex_dump(bytes);
    auto reading = tavik::nrv868::parse_packet(bytes);
    if (reading) {
        (void)tavik::nrv868::status_value(*reading, 0).dump();
        (void)tavik::nrv868::rssi_text(reading->rssi);
    }
    // Also with the CRC made to match, so the record decoder sees every input.
    if (size >= tavik::nrv868::kMinPacket) {
        uint8_t copy[tavik::nrv868::kBufferSize];
        for (size_t i = 0; i < size; ++i) copy[i] = data[i];
        copy[0] = 0x02;
        copy[4] = 0x56;
        copy[5] = copy[6] = copy[7] = 0xFF;
        const uint32_t crc = tavik::crc32_jamcrc(std::span<const uint8_t>(copy, size - 4));
        for (int k = 0; k < 4; ++k) copy[size - 4 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
        auto decoded = tavik::nrv868::parse_packet(std::span<const uint8_t>(copy, size));
        if (!decoded) __builtin_trap();
        (void)tavik::nrv868::status_value(*decoded, 0).dump();
    }
    return 0;
}

// The DALI microcontroller link's receive side as its pure framing sees it:
// frames from the serial line (answers, bus events, faults, boot reports, log
// text), fed in reads of varying size, plus the decoders of the answers' data
// and of 24-bit input-device events. No model and no output take part.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dali/input_event.hpp"
#include "dali/memory.hpp"
#include "dali/uart.hpp"

using namespace tavik::dali;

namespace {

void decode(const McuResponse& frame, uint8_t stored_type) {
    (void)decode_mcu_status(frame.data);
    (void)dali_parse_bank0(frame.data);
    if (frame.cmd != link_frame_bus_event || frame.data.size() < 5 || frame.data[1] != 24) return;
    auto lookup = [stored_type](uint8_t, uint8_t) -> std::optional<uint8_t> {
        if (stored_type == 0) return std::nullopt;
        return stored_type;
    };
    if (auto event = decode_input_event(frame.data[2], frame.data[3], frame.data[4], lookup)) (void)event->record();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the read size, the second the instance type the
    // settings would give a scheme-2 event (0: none stored).
    const std::size_t read = data[0] % 64 + 1;
    const uint8_t stored_type = data[1];
    std::vector<uint8_t> buffer;
    for (std::size_t at = 2; at < size; at += read) {
        const std::size_t n = std::min(read, size - at);
        buffer.insert(buffer.end(), data + at, data + at + n);
        for (;;) {
            const McuFrameVerdict v = mcu_frame_parse(buffer);
            if (v.consumed > buffer.size()) __builtin_trap();
            // Whatever is not waited for moves the buffer on by at least a start byte and LEN.
            if (v.kind != McuFrameVerdict::Kind::NeedMore && v.consumed < 2) __builtin_trap();
            if (v.kind == McuFrameVerdict::Kind::Frame) {
                // A frame taken whole encodes back to the very bytes it came from.
                const std::vector<uint8_t> again = mcu_frame(v.frame.seq, v.frame.cmd, v.frame.data);
                if (!std::equal(again.begin(), again.end(), buffer.begin() + static_cast<std::ptrdiff_t>(v.consumed - again.size())))
                    __builtin_trap();
                decode(v.frame, stored_type);
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(v.consumed));
            if (v.kind == McuFrameVerdict::Kind::NeedMore) break;
        }
        // Only a frame still arriving stays buffered, and it starts with the start byte.
        if (!buffer.empty() && (buffer.front() != 0xAA || buffer.size() > 256)) __builtin_trap();
    }
    return 0;
}

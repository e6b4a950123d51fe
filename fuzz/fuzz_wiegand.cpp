// Wiegand decoding of captured edges: each input byte is one falling edge
// (input index in the low three bits, a time step in the rest), as a noisy or
// hostile reader could produce them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wiegand/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    std::vector<tavik::wiegand::Edge> edges;
    uint64_t t = 0;
    for (size_t i = 0; i < size; ++i) {
        t += data[i] >> 3;
        const unsigned input = data[i] & 7u;
        edges.push_back({t, static_cast<uint8_t>(input / 2), static_cast<uint8_t>(input % 2)});
    }
    auto readers = tavik::wiegand::bits_by_reader(std::move(edges), 8);
    for (const auto& bits : readers) {
        auto frame = tavik::wiegand::frame_from_bits(bits);
        if (!frame) continue;
        auto decoded = tavik::wiegand::decode(*frame, 1);
        (void)tavik::wiegand::console_line(*frame, decoded);
        if (decoded) (void)tavik::wiegand::status_value(*decoded).dump();
    }
    return 0;
}

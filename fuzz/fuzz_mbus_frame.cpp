// The receive assembler of the wired M-Bus line fed with whatever a line may
// carry, cut into chunks as reads would return them. The first byte chooses
// the chunk sizes. A frame it accepts must be a well-formed frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mbus/frame.hpp"

using namespace tavik::mbus;

static void check_frame(const Bytes& f) {
    if (f.empty()) std::abort();
    if (f.size() == 1) {
        if (f[0] != kSingleAck) std::abort();
        return;
    }
    if (f.back() != kStop) std::abort();
    if (f[0] == kShortStart) {
        if (f.size() != 5 || f[3] != static_cast<uint8_t>(f[1] + f[2])) std::abort();
        return;
    }
    if (f[0] != kLongStart || f.size() < 6 || f[1] != f[2] || f[3] != kLongStart || f.size() != f[1] + 6u)
        std::abort();
    if (f[f.size() - 2] != mbus_checksum(std::span<const uint8_t>(f).subspan(4, f[1]))) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    std::span<const uint8_t> rest(data + 1, size - 1);
    MbusRxAssembler rx;
    while (!rest.empty()) {
        const auto piece = rest.first(std::min(chunk, rest.size()));
        rest = rest.subspan(piece.size());
        const auto step = rx.feed(piece);
        if (step.state != MbusRxAssembler::State::More) {
            check_frame(rx.frame());
            return 0;
        }
    }
    (void)rx.window_end_error();
    return 0;
}

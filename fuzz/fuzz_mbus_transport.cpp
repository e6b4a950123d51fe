// The wired M-Bus channel's transactions on a line whose meters send
// anything: a meter read by primary or secondary address (SND_NKE, the select
// frame of an id mask, REQ_UD2 pages) and a step of the secondary search, over
// the line transport (the fake of the line seam, its clock moved by the
// reads). The first byte picks the transaction and the wire log; the second
// gives the length of the id mask (or the primary address) that follows; the
// rest is the line's answers, one piece after each frame sent: a length byte,
// a delay byte (in byte times) and the piece.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/fake_device_env.hpp"
#include "mbus/frame.hpp"
#include "mbus/poll.hpp"
#include "mbus/scan.hpp"
#include "mbus/transport.hpp"
#include "serial/fake_line.hpp"

using namespace tavik;
using namespace tavik::mbus;

namespace {

// A select frame is made only of an 8-character mask of digits and F.
void check_select(const std::string& mask) {
    const auto frame = mbus_select_frame(mask, 0x1234);
    const bool valid = mask.size() == 8 && std::all_of(mask.begin(), mask.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == 'F' || c == 'f';
    });
    if (frame.ok() != valid) std::abort();
    if (frame && (frame->size() != 17 || (*frame)[1] != 11 ||
                  (*frame)[15] != mbus_checksum(std::span<const uint8_t>(*frame).subspan(4, 11))))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    if (size > 8192) return -1;
    const uint8_t plan = data[0];
    const std::size_t mask_len = std::min<std::size_t>(data[1], size - 2);
    const std::string mask(reinterpret_cast<const char*>(data + 2), mask_len);
    check_select(mask);

    struct Piece {
        std::vector<uint8_t> bytes;
        uint8_t delay;
    };
    std::vector<Piece> pieces;
    for (std::size_t at = 2 + mask_len; at + 2 <= size;) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 2);
        pieces.push_back({std::vector<uint8_t>(data + at + 2, data + at + 2 + n), data[at + 1]});
        at += 2 + n;
    }

    FakeDeviceEnv fake;
    DeviceEnv env = fake.env();
    // Meters found are known already: no command watch is registered for them.
    env.get = [](const std::string& path) -> std::optional<nlohmann::json> {
        if (path.starts_with("/mbus/conf/")) return nlohmann::json::object();
        return std::nullopt;
    };
    auto owned = std::make_unique<serial::FakeSerialLine>();
    serial::FakeSerialLine& line = *owned;
    constexpr uint32_t kBaud = 2400;
    std::size_t next = 0;
    line.on_write = [&](std::span<const uint8_t>) {
        if (next >= pieces.size()) return;
        const Piece& p = pieces[next++];
        line.arrive(std::span<const uint8_t>(p.bytes), mbus_byte_time(kBaud) * p.delay);
    };
    MbusTransport t = mbus_make_transport(std::move(owned), kBaud, env);
    t.wire_log = (plan & 0x80) != 0;
    const MbusTiming timing = mbus_timing(kBaud, (plan & 0x40) ? std::optional<uint64_t>(300) : std::nullopt);

    switch (plan & 3) {
        case 0:
        case 1: {
            MbusPollTarget target;
            target.id_mask = mask;
            if (plan & 1) target.primary_address = static_cast<uint8_t>(mask_len);
            if (plan & 4) target.manufacturer = 0x2C2D;
            auto reading = mbus_poll_meter(t, target, timing.response_window);
            if (reading) {
                (void)reading->values.dump();
                (void)reading->raw.dump();
            }
            break;
        }
        case 2: {
            MbusScanContext ctx;
            ctx.channel = "1";
            ctx.max_probes = 24;
            (void)mbus_scan_probe(t, timing, mask, static_cast<uint32_t>(plan >> 3 & 7), ctx);
            if (ctx.probes > ctx.max_probes + 1) std::abort();
            break;
        }
        default:
            (void)mbus_select_by_serial(t, mask, timing.response_window);
            break;
    }
    for (const auto& set : fake.sets) (void)set.value.dump();
    return 0;
}

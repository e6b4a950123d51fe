// The 868 MHz receiver's framing by timing, as its thread runs it: bytes from
// the serial line (the fake of the line seam) taken in reads, a quiet gap
// ending a packet, a burst that fills the buffer dropped, a failed read closing
// the port until it opens again; each packet checked, decoded and published
// per sender into a table of four places. The input is a list of bursts, each
// a header byte, a length byte and the burst: the header's low bit makes the
// burst's last four bytes its CRC (so the decoder sees most bursts), bits 1-3
// cut it into that many reads more, bit 4 leaves out the quiet gap after it
// (the next burst continues the packet), bit 5 fails the read after it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <memory>
#include <span>
#include <vector>

#include "common/fake_device_env.hpp"
#include "foundation/crc16.hpp"
#include "nrv_868/packet.hpp"
#include "nrv_868/receiver.hpp"
#include "serial/fake_line.hpp"

using namespace tavik;
using namespace tavik::nrv868;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    constexpr std::size_t kSenders = 4;
    FakeDeviceEnv fake;
    serial::FakeSerialLine* line = nullptr;
    int opens = 0;
    const OpenReceiverLine open = [&](const std::string&) -> Result<std::unique_ptr<serial::SerialLine>, serial::SerialError> {
        ++opens;
        auto owned = std::make_unique<serial::FakeSerialLine>();
        line = owned.get();
        return std::unique_ptr<serial::SerialLine>(std::move(owned));
    };
    ReceiverTimings timings;
    ReceiverHandler handler("/dev/fuzz868", timings, fake.env(), open, std::make_shared<SenderTable>(kSenders));
    const auto quiet = std::chrono::milliseconds(timings.quiet_ms);

    auto step_deadline = [&] {
        const auto due = handler.next_deadline();
        if (!due) return;
        if (*due > fake.clock) fake.clock = *due;
        handler.on_deadline(fake.clock);
    };
    step_deadline();  // opens the port
    if (!line) std::abort();

    std::size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t head = data[at];
        const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
        std::vector<uint8_t> burst(data + at + 2, data + at + 2 + len);
        at += 2 + len;
        if ((head & 1) && burst.size() >= 4) {
            const uint32_t crc = crc32_jamcrc(std::span<const uint8_t>(burst).first(burst.size() - 4));
            for (int k = 0; k < 4; ++k) burst[burst.size() - 4 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
        }
        const std::size_t reads = ((head >> 1) & 7) + 1;
        const std::size_t piece = std::max<std::size_t>(1, (burst.size() + reads - 1) / reads);
        for (std::size_t from = 0; from < burst.size(); from += piece) {
            line->arrive(std::span<const uint8_t>(burst).subspan(from, std::min(piece, burst.size() - from)));
            handler.on_readable();
            fake.clock += std::chrono::milliseconds(1);
        }
        if (head & 0x20) {
            line->fail_reads = serial::SerialError{serial::SerialErrorKind::Os, 5, "Input/output error"};
            handler.on_readable();
            step_deadline();  // opens the port again
        } else if (!(head & 0x10)) {
            // Bytes that arrived and were not read yet are read before the gap.
            while (line->pending() > 0) handler.on_readable();
            fake.clock += quiet;
            step_deadline();
        }
    }

    // A sender is published only for a packet that decodes, and no more than
    // the table's places stay published at once.
    std::map<std::string, bool> published;
    for (const auto& set : fake.sets) {
        published[set.path] = !set.value.is_null();
        if (!set.path.starts_with("/nrv868/status/") || std::stoull(set.path.substr(15)) > 0xFFFFFF) std::abort();
    }
    std::size_t live = 0;
    for (const auto& [path, on] : published) live += on;
    if (live > kSenders) std::abort();
    return 0;
}

// The modem's message store read as a session drains it: the lines the modem
// sends on its own first (announcements of new messages among them), then,
// when the first byte asks for it, the listing of every stored message, then
// each listed or announced message read, published and deleted. The modem is
// the serial line's fake: the input after the first byte is its answers, one
// piece after each command written, each a two-byte length (low byte first)
// and the piece. Every message published is text the model can hold, from a
// message that was listed or announced.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/fake_device_env.hpp"
#include "modem/env.hpp"
#include "modem/parse.hpp"
#include "modem/port.hpp"
#include "modem/sms.hpp"
#include "serial/fake_line.hpp"

using namespace tavik;
using namespace tavik::modem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 32768) return -1;
    const uint8_t plan = data[0];
    std::vector<std::vector<uint8_t>> pieces;
    for (std::size_t at = 1; at + 2 <= size;) {
        const std::size_t n = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        pieces.emplace_back(data + at + 2, data + at + 2 + n);
        at += 2 + n;
    }

    auto owned = std::make_unique<serial::FakeSerialLine>();
    serial::FakeSerialLine& line = *owned;
    std::size_t next = 0;
    std::vector<std::string> commands;
    const auto answer = [&] {
        if (next < pieces.size()) line.arrive(std::span<const uint8_t>(pieces[next++]));
    };
    line.on_write = [&](std::span<const uint8_t> bytes) {
        commands.emplace_back(bytes.begin(), bytes.end());
        answer();
    };
    ModemPort port(std::move(owned));
    port.set_print([](std::string_view) {});
    FakeDeviceEnv fake;
    const DeviceEnv env = fake.env();
    ModemTimings timings;

    UrcState urc;
    const UrcHandler handler = [&](std::string_view l) { return handle_unsolicited(urc, l, [](const std::string&) {}); };
    // What the modem said before anyone asked.
    answer();
    std::string raw;
    for (int lines = 0; lines < 256; ++lines) {
        auto r = port.read_line(raw, Clock::now());
        if (!r || *r != LineWait::Line) break;
        (void)handler(trim_ascii(raw));
    }
    std::set<uint32_t> known(urc.pending_reads.begin(), urc.pending_reads.end());
    if (plan & 1) {
        auto listed = read_stored_messages(port, "AT+CMGL=\"ALL\"", true, timings.listing, handler);
        if (listed) {
            for (const StoredSms& sms : *listed) {
                (void)sms.header.sender.size();
                if (sms.header.index) urc.add_pending(*sms.header.index);
            }
        }
    }
    for (uint32_t i : urc.pending_reads) known.insert(i);
    for (int reads = 0; reads < 16; ++reads) {
        const auto index = urc.take_pending();
        if (!index) break;
        known.insert(*index);
        (void)read_stored_sms(port, handler, *index, env, timings);
    }
    for (const auto& set : fake.sets) {
        if (set.path != kSmsIncomingPath) std::abort();
        (void)set.value.dump();
        if (!set.value.at("number").is_string() || !set.value.at("text").is_string()) std::abort();
    }
    // Only an announced or listed index is read.
    for (const auto& c : commands) {
        if (!c.starts_with("AT+CMGR=")) continue;
        if (!known.count(static_cast<uint32_t>(std::stoul(c.substr(8))))) std::abort();
    }
    return 0;
}

// The broker's byte stream as the MQTT client takes it: cut into segments by
// the input's first byte, judged packet by packet against a small limit (so
// the limit is crossed often), decoded and handed to a session whose answers
// are drained as the transport would. The first byte's top bit starts the
// session with an accepted CONNACK.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mqtt/packet.hpp"
#include "mqtt/session.hpp"

using namespace tavik::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t segment = (data[0] & 0x3F) + 1;
    const std::size_t limit = 64 + (data[0] & 0x40 ? 1000 : 0);
    std::vector<std::uint8_t> stream;
    if (data[0] & 0x80) stream = {0x20, 0x02, 0x00, 0x00};
    stream.insert(stream.end(), data + 1, data + size);

    ConnectFields fields;
    fields.client_id = "fuzz";
    fields.keepalive_sec = 5;
    auto now = Session::Clock::time_point() + std::chrono::hours(1);
    auto started = Session::start(fields, now);
    if (!started) __builtin_trap();
    Session& session = *started;

    std::vector<std::uint8_t> in;
    for (std::size_t at = 0; at < stream.size(); at += segment) {
        const std::size_t n = std::min(segment, stream.size() - at);
        in.insert(in.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        std::size_t used = 0;
        for (;;) {
            const auto bytes = std::span<const std::uint8_t>(in).subspan(used);
            const PacketVerdict v = check_packet(bytes, limit);
            if (v.need_more()) {
                // Never more wanted than the limit, never less than one more byte.
                if (v.length <= bytes.size() || v.length > std::max<std::size_t>(limit, 2)) __builtin_trap();
                break;
            }
            if (v.failed()) return 0;
            if (v.length > limit || v.length > bytes.size() || v.length < 2) __builtin_trap();
            // An exact-size copy, so a read past the packet is caught.
            const std::vector<std::uint8_t> packet(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(v.length));
            now += std::chrono::milliseconds(700);
            auto event = session.receive(packet, now);
            if (!event) return 0;
            if (*event) {
                if (const auto* m = std::get_if<Session::Message>(&**event)) {
                    if (m->topic.empty() || m->topic.size() + m->payload.size() > packet.size()) __builtin_trap();
                }
                if (session.can_publish(1)) session.publish("t", "p", 1, false);
                if (session.connected()) (void)session.subscribe("s", 1);
            }
            if (!session.tick(now)) return 0;
            session.sent(session.output().size(), now);
            used += v.length;
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        if (in.size() >= limit) __builtin_trap();  // an unfinished packet is always within the limit
    }
    return 0;
}

// A wireless M-Bus channel listening: the radio module's output cut into
// telegrams, each telegram of a configured meter decrypted and decoded into
// its status (a plain meter, one with a key, a disabled one), those of other
// meters listed as heard, stray bytes dropped, and the housekeeping that marks
// meters offline and forgets removed ones, on the channel's own clock. The
// module is a simulated serial line. The input is records [kind][length]
// [bytes]: bytes from the module (kind 0), seconds going by (1: the bytes as
// a number), a configured meter removed or added back (2), a heard meter
// forgotten (3).
// The heard list keeps its bound and everything written lies under the
// channel's own paths.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "serial/fake_line.hpp"
#include "wmbus/rc1180.hpp"
#include "wmbus/runtime.hpp"

using namespace tavik;
using namespace tavik::wmbus;

namespace {

const char* const kMeters[] = {"KAM-00000001", "KAM-00000002", "KAM-00000003", "APA-12345678"};

nlohmann::json meters_conf() {
    return {{kMeters[0], nlohmann::json::object()},
            {kMeters[1], {{"key", "000102030405060708090A0B0C0D0E0F"}}},
            {kMeters[2], {{"enabled", false}}},
            {kMeters[3], {{"key", "00112233445566778899AABBCCDDEEFF"}, {"mediumCode", 7}}}};
}

bool under(const std::string& path, const std::string& prefix) { return path.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    auto owned = std::make_unique<serial::FakeSerialLine>();
    serial::FakeSerialLine& line = *owned;
    line.clock = Instant{} + std::chrono::hours(1);
    RadioHandle handle;
    handle.line = std::move(owned);

    nlohmann::json conf = meters_conf();
    WmbusChannelState state;
    state.channel = "ch";
    state.offline_after = std::chrono::seconds(60);
    state.wire_log = size & 1;
    state.env.get = [&conf](const std::string& path) -> std::optional<nlohmann::json> {
        if (!under(path, "/wmbus/conf/ch/meters")) return std::nullopt;
        const std::string rest = path.substr(std::string("/wmbus/conf/ch/meters").size());
        try {
            const nlohmann::json::json_pointer at(rest);
            if (!conf.contains(at) || conf.at(at).is_null()) return std::nullopt;
            return conf.at(at);
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    };
    state.env.set = [](const std::string& path, nlohmann::json value, bool) {
        if (!under(path, "/wmbus/")) std::abort();
        (void)value.dump();  // what the model would store must be text it can write
    };
    state.env.now = [&line] { return line.clock; };
    state.env.now_text = [] { return std::string("2026-01-01T00:00:00Z"); };
    state.env.now_secs = [] { return uint64_t{1767225600}; };
    state.env.print = [](std::string_view) {};
    state.env.log = [](std::string, std::optional<std::string>) {};

    wmbus_listen_start(state, handle);
    // The channel thread's passes: what is due, then what the port holds.
    const auto settle = [&] {
        for (int pass = 0; pass < 256; ++pass) {
            if (wmbus_next_deadline(state, handle) <= line.clock) {
                if (wmbus_on_deadline(state, handle)) std::abort();  // the simulated port never fails
            } else if (line.pending() > 0) {
                if (wmbus_read_available(state, handle, Millis{0})) std::abort();
            } else {
                return;
            }
        }
    };

    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t kind = data[at] & 3;
        const std::span<const uint8_t> bytes(data + at + 2, std::min<size_t>(data[at + 1], size - at - 2));
        at += 2 + bytes.size();
        switch (kind) {
            case 0: line.arrive(bytes); break;
            case 1: {
                uint64_t seconds = 0;
                for (uint8_t b : bytes.first(std::min<size_t>(bytes.size(), 3))) seconds = seconds << 8 | b;
                line.clock += std::chrono::seconds(seconds) + std::chrono::milliseconds(60);
                break;
            }
            case 2: {
                const char* meter = kMeters[bytes.empty() ? 0 : bytes[0] % 4];
                if (conf.contains(meter)) conf.erase(meter);
                else conf[meter] = meters_conf()[meter];
                break;
            }
            default: {
                const std::string name(bytes.begin(), bytes.end());
                wmbus_forget_heard(state, name);
                break;
            }
        }
        settle();
        if (state.heard.size() > kMaxHeard) std::abort();
    }
    return 0;
}

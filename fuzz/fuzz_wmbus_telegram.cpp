// Wireless M-Bus telegrams from the air: the radio frame cutter, the telegram
// parser, the three decryptions under a fixed key, compact-frame learning and
// rebuilding, and the vendor decoder, on any bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wmbus/compact.hpp"
#include "wmbus/crypto.hpp"
#include "wmbus/frame.hpp"
#include "wmbus/telegram.hpp"
#include "wmbus/vendor/apator162.hpp"

using namespace tavik::wmbus;

namespace {
void telegram(std::span<const uint8_t> bytes, Layouts& layouts) {
    auto parsed = wmbus_parse_telegram(bytes);
    if (!parsed) return;
    for (const char* key : {"000102030405060708090A0B0C0D0E0F", static_cast<const char*>(nullptr)}) {
        auto payload = key ? wmbus_decrypt(*parsed, bytes, key) : wmbus_decrypt(*parsed, bytes, std::nullopt);
        if (!payload) {
            (void)wmbus_cannot_read_text(payload.error());
            continue;
        }
        wmbus_learn_layout(layouts, *payload);
        (void)wmbus_rebuild_compact(layouts, *payload);
        (void)apator_decode(*payload);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    Layouts layouts;
    telegram(in, layouts);
    Bytes buffer(in.begin(), in.end());
    while (auto frame = wmbus_take_frame(buffer)) {
        (void)wmbus_frame_log_line(*frame);
        telegram(frame->telegram, layouts);
    }
    return 0;
}

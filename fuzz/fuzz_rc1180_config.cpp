// The RC1180 radio module's answers while the channel sets it up: the
// configuration prompt, the prompts around each command, the configuration
// memory read back (its text from 0x61 and the wanted settings), the memory
// write and the reset. The first byte picks the radio mode, CTS and whether
// differing settings may be written; the rest is the module's answers, one
// record [delay][length][bytes] taken for each write the program makes, the
// bytes arriving delay * 5 ms later on the fake line's clock (a delay of 255
// keeps the module silent for that write).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "foundation/utf8.hpp"
#include "serial/fake_line.hpp"
#include "wmbus/rc1180.hpp"

using namespace tavik;
using namespace tavik::wmbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 4096) return -1;
    static constexpr const char* kNames[] = {"S1", "S2", "T1", "T2", "C1", "C2", "T1+C1", " t2+c1 "};
    const auto mode = radio_mode_by_name(kNames[data[0] & 7]);
    if (!mode) std::abort();
    const bool cts = (data[0] & 8) != 0;
    const bool may_write = (data[0] & 16) != 0;
    std::span<const uint8_t> answers(data + 1, size - 1);

    auto owned = std::make_unique<serial::FakeSerialLine>();
    serial::FakeSerialLine& line = *owned;
    line.on_write = [&](std::span<const uint8_t>) {
        if (answers.size() < 2) return;
        const uint8_t delay = answers[0];
        const std::size_t n = std::min<std::size_t>(answers[1], answers.size() - 2);
        const auto bytes = answers.subspan(2, n);
        answers = answers.subspan(2 + n);
        if (delay != 255) line.arrive(bytes, std::chrono::milliseconds(delay * 5));
    };
    RadioHandle h{std::move(owned), {}, {}};
    std::size_t printed = 0;
    auto text = rc1180_setup(h, *mode, cts, may_write, [&](const std::string&) { ++printed; });
    if (text) {
        // The module's text: at most one character per address 0x61..0x7F.
        if (!utf8_valid(*text) || text->size() > 2 * (0x7F - 0x61 + 1)) std::abort();
        if (!may_write && printed != 0) std::abort();
    } else {
        (void)text.error().text();
        if (text.error().kind == RadioError::Kind::Differs && may_write) std::abort();
    }
    // Every write the setup made was whole and in order; the last one leaves
    // configuration mode.
    if (line.written.empty() || line.written.back() != std::vector<uint8_t>{'X'}) std::abort();
    return 0;
}

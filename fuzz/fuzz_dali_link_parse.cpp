// The DALI link's receive side with its model binding: what the
// microcontroller sends, fed in reads of varying size to the link's parse as
// its thread does, waiting for one answer. The frames it sends on its own
// (bus events, log text, bus faults, boot reports) print, count and publish
// through a recorded device environment whose settings give scheme-2 events
// an instance type and ask for bus power after a boot. The first byte picks
// the read size, the second the SEQ awaited (0: none, as between requests).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/fake_device_env.hpp"
#include "dali/uart.hpp"

using namespace tavik;
using namespace tavik::dali;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    if (size > 8192) return -1;
    const std::size_t read = data[0] % 64 + 1;
    const std::optional<uint8_t> awaited = data[1] == 0 ? std::nullopt : std::optional<uint8_t>(data[1]);

    FakeDeviceEnv fake;
    fake.model["/dali/conf/ch1/power"] = true;
    fake.model["/dali/conf/ch2/power"] = "yes";
    for (int addr = 0; addr < 4; ++addr)
        for (int instance = 0; instance < 4; ++instance)
            fake.model["/dali/conf/ch" + std::to_string(addr & 1) + "/input/" + std::to_string(addr) + "/instance" +
                       std::to_string(instance) + "Type"] = instance == 3 ? nlohmann::json("x") : nlohmann::json(instance);
    DaliBusCounters counters;
    LinkConfig config;
    config.port_path = "/nonexistent/dali";
    config.env = fake.env();
    config.counters = &counters;
    config.open = [](const std::string&) -> Result<std::unique_ptr<serial::SerialLine>, serial::SerialError> {
        return Err{serial::SerialError{serial::SerialErrorKind::Os, 2, "not opened by the fuzz target"}};
    };
    DaliLink link(std::move(config));

    std::vector<uint8_t> buffer;
    bool answered = false;
    for (std::size_t at = 2; at < size && !answered; at += read) {
        const std::size_t n = std::min(read, size - at);
        buffer.insert(buffer.end(), data + at, data + at + n);
        const std::vector<uint8_t> before = buffer;
        const auto answer = link.parse(buffer, awaited);
        if (answer) {
            if (!awaited || answer->seq != *awaited) std::abort();
            // The bytes behind the answer stay for the next read.
            if (buffer.size() > before.size() || !std::equal(buffer.begin(), buffer.end(), before.end() - static_cast<std::ptrdiff_t>(buffer.size())))
                std::abort();
            answered = true;
        } else if (!buffer.empty() && (buffer.front() != mcu_start_byte || buffer.size() > 256)) {
            // Only a frame still arriving stays buffered.
            std::abort();
        }
    }
    // What is published is JSON the model can hold as text.
    for (const auto& set : fake.sets) (void)set.value.dump();
    return 0;
}

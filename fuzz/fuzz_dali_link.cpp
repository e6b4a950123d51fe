// The DALI microcontroller link's receive side: frames from the serial line
// (answers, bus events, faults, boot reports, log text), fed in reads of
// varying size, plus the decoders of the answers' data. Boot reports queue
// power requests until the queue is full, which exercises the dropping path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dali/console.hpp"
#include "dali/memory.hpp"
#include "dali/uart.hpp"
#include "loggers/logger.hpp"

namespace {

tavik::dali::DaliLink& link() {
    static tavik::dali::DaliLink* l = [] {
        tavik::dali::set_dali_print_sink([](std::string_view) {});
        tavik::install_global_logger(std::make_shared<const tavik::Logger>(std::vector<tavik::LogSink>{}));
        tavik::dali::ModelPort model;
        model.get = [](const std::string& path) -> std::optional<nlohmann::json> {
            if (path.ends_with("/power")) return true;
            if (path.find("/instance1Type") != std::string::npos) return 3;
            if (path.find("/instance2Type") != std::string::npos) return -1;
            return std::nullopt;
        };
        model.set = [](const std::string&, nlohmann::json, bool) {};
        static tavik::dali::DaliBusCounters counters;
        return new tavik::dali::DaliLink(tavik::dali::LinkConfig{"/nonexistent", {}, model, &counters});
    }();
    return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto& l = link();
    // The first byte picks the read size, the second the awaited SEQ (0: none).
    const std::size_t read = data[0] % 64 + 1;
    const std::optional<uint8_t> awaited = data[1] ? std::optional<uint8_t>(data[1]) : std::nullopt;
    std::vector<uint8_t> buffer;
    for (std::size_t at = 2; at < size; at += read) {
        const std::size_t n = std::min(read, size - at);
        buffer.insert(buffer.end(), data + at, data + at + n);
        while (auto frame = l.parse(buffer, awaited)) {
            if (!awaited || frame->seq != *awaited) __builtin_trap();
            (void)tavik::dali::decode_mcu_status(frame->data);
            (void)tavik::dali::dali_parse_bank0(frame->data);
        }
        // Only a frame still arriving stays buffered, and it starts with the start byte.
        if (!buffer.empty() && (buffer.front() != 0xAA || buffer.size() > 256)) __builtin_trap();
    }
    return 0;
}

// The link's model binding: what the frames the MCU sends on its own (bus
// events, log text, bus faults, boot reports) print, log and publish. The
// frames come from the pure framing (mcu_frame_parse) and the pure event
// decoder (decode_input_event); this is the only part of the link that writes
// the model.
#include <fmt/format.h>

#include "dali/console.hpp"
#include "dali/input_event.hpp"
#include "dali/uart.hpp"
#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "loggers/logger.hpp"

namespace tavik::dali {

namespace {

// Input events kept per channel under .../input/events.
constexpr uint32_t kept_events = 20;

std::string_view reset_reason_name(uint8_t code) {
    switch (code) {
        case 0: return "other";
        case 1: return "power-on";
        case 2: return "pin-reset";
        case 3: return "watchdog";
        case 4: return "software-reboot";
        case 5: return "lockup";
        default: return "unknown";
    }
}

}  // namespace

void DaliLink::handle_unsolicited(const McuResponse& frame) {
    switch (frame.cmd) {
        case link_frame_bus_event: handle_bus_event(frame); break;
        case link_frame_log: {
            const std::string_view text(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
            if (utf8_valid(text)) env_.print(fmt::format("[dali-mcu] {}\n", text));
            break;
        }
        case link_frame_bus_fault: handle_bus_fault(frame); break;
        case link_frame_boot: handle_boot(frame); break;
        default: env_.print(fmt::format("[dali] Unknown unsolicited CMD 0x{}\n", hex_byte(frame.cmd))); break;
    }
}

void DaliLink::handle_bus_event(const McuResponse& frame) {
    if (frame.data.size() < 2) return;
    const uint8_t channel = frame.data[0];
    const uint8_t bits = frame.data[1];
    const std::span<const uint8_t> bytes = std::span<const uint8_t>(frame.data).subspan(2);
    counters_->of(channel).event_count.fetch_add(1);
    env_.print(fmt::format("[dali] DALI event ch{} {}bit: {}\n", channel, bits, hex_list(bytes)));
    if (bits != 24 || bytes.size() < 3) return;

    auto lookup = [&](uint8_t addr, uint8_t instance) -> std::optional<uint8_t> {
        auto v = env_.get(fmt::format("/dali/conf/ch{}/input/{}/instance{}Type", channel, addr, instance));
        if (!v) return std::nullopt;
        const auto type = json::from_value_or_default<std::optional<uint64_t>>(*v);
        if (!type) return std::nullopt;
        return static_cast<uint8_t>(*type & 0xFF);
    };
    auto event = decode_input_event(bytes[0], bytes[1], bytes[2], lookup);
    if (!event) {
        env_.print(fmt::format("[dali] Unknown event scheme bits: {}{}{}\n", bytes[0] >> 7, (bytes[0] >> 6) & 1, bytes[1] >> 7));
        return;
    }
    auto opt = [](std::optional<uint8_t> v) { return optional_text(v ? std::optional<uint32_t>(*v) : std::nullopt); };
    env_.print(fmt::format("[dali] Input event ch{} scheme={} addr={} type={} inst={} group={} \u2192 {}\n", channel,
                           event->scheme, opt(event->addr), opt(event->frame_type), opt(event->instance),
                           opt(event->group), json::to_compact(event->event)));

    const std::string base = fmt::format("/dali/status/ch{}/input/", channel);
    nlohmann::json record = event->record();
    env_.set(base + "event", record, true);
    const uint32_t id = counters_->event_id_of(channel).fetch_add(1) + 1;
    record["ts"] = env_.now_secs();
    env_.set(fmt::format("{}events/{}", base, id), std::move(record), true);
    env_.set(base + "events/id", static_cast<uint64_t>(id), false);
    if (id > kept_events) env_.set(fmt::format("{}events/{}", base, id - kept_events), nullptr, false);
}

void DaliLink::handle_bus_fault(const McuResponse& frame) {
    if (frame.data.size() < 2) return;
    const uint8_t channel = frame.data[0];
    const uint8_t code = frame.data[1];
    switch (code) {
        case 1: env_.log("Bus short circuit", fmt::format("ch{}: power cut", channel)); break;
        case 2: env_.print(fmt::format("[dali] BUS FAULT ch{}: cleared \u2014 power restored\n", channel)); break;
        case 3: env_.log("Bus overcurrent", fmt::format("ch{}: current exceeded 200 mA, power cut", channel)); break;
        default: env_.log("Bus fault", fmt::format("ch{}: code 0x{}", channel, hex_byte(code))); break;
    }
    const std::string_view state = code == 1 ? "short" : code == 2 ? "ok" : code == 3 ? "overcurrent" : "unknown";
    env_.set(fmt::format("/dali/status/bus/ch{}/bus", channel), std::string(state), false);
}

void DaliLink::handle_boot(const McuResponse& frame) {
    if (frame.data.size() < 3) return;
    const uint8_t major = frame.data[0];
    const uint8_t minor = frame.data[1];
    const std::string_view reason = reset_reason_name(frame.data[2]);
    env_.print(fmt::format("[dali] MCU booted: firmware v{}.{}, reason: {}\n", major, minor, reason));
    env_.set("/dali/status/mcu", {{"firmware", fmt::format("{}.{}", major, minor)}, {"resetReason", std::string(reason)}},
             false);
    for (uint8_t channel = 1; channel <= 2; ++channel) {
        auto power = env_.get(fmt::format("/dali/conf/ch{}/power", channel));
        if (!power || !json::from_value_or_default<bool>(*power)) continue;
        // Nobody waits for this answer; a full queue drops the request unsaid.
        (void)queue_push(McuRequest{link_frame_bus_power, {channel, 1}, std::nullopt});
        env_.print(fmt::format("[dali] Queued power re-enable for ch{}\n", channel));
    }
}

}  // namespace tavik::dali

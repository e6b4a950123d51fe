/*
 * Talks to the radio module over a serial line and brings its configuration memory to the wanted
 * values. Bytes pass through rc1180_read_some and rc1180_write, which turn port errors into
 * RadioError; exact reads, prompts and commands are built on those two. Commands are sent between
 * rc1180_enter_config and rc1180_exit_config. rc1180_setup runs the whole sequence: compare, write
 * what differs, reset, read back, select the mode and leave. The buffer in RadioHandle, which the
 * listening code fills, is emptied on draining and on leaving configuration mode.
 */
#include "wmbus/rc1180.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"

namespace tavik::wmbus {

namespace {

using namespace std::chrono_literals;

// Serves both rc1180_read_exact and the wait for the prompt in each try of rc1180_enter_config.
constexpr Millis kExactWindow = 1000ms;
constexpr Millis kPromptQuiet = 50ms;
constexpr Millis kDrainRead = 50ms;
constexpr Millis kDrainMax = 2000ms;
constexpr Millis kAfterReset = 300ms;
constexpr int kEnterTries = 3;

constexpr uint8_t kCmdMemory = 'M';
constexpr uint8_t kCmdMode = 'G';
constexpr uint8_t kCmdInstall = 'I';
constexpr uint8_t kCmdRead = 'Y';
constexpr uint8_t kCmdExit = 'X';
constexpr uint8_t kMemoryEnd = 0xFF;

// The module's modes (Radiocrafts MBUS user manual, configuration memory,
// MBUS_MODE at 0x03): 0 S2, 1 T1, 2 T2, 3 S1, 8 C2, 9 C1, 10 T1+C, 11 T2+C.
constexpr std::array<RadioMode, 8> kModes{{{"S1", 0x03},
                                           {"S2", 0x00},
                                           {"T1", 0x01},
                                           {"T2", 0x02},
                                           {"C1", 0x09},
                                           {"C2", 0x08},
                                           {"T1+C1", 0x0A},
                                           {"T2+C1", 0x0B}}};

RadioError serial_error(std::string text) { return RadioError{RadioError::Kind::Serial, std::move(text)}; }

// Rounds up, so a read does not end just short of the deadline: 10.3 ms left gives 11 ms. A
// deadline already reached gives 0.
Millis until(Instant now, Instant deadline) {
    return deadline > now ? std::chrono::ceil<Millis>(deadline - now) : Millis{0};
}

}  // namespace

std::unique_ptr<serial::SerialLine> radio_serial_line(serial::SerialPort port) {
    return serial::port_line(std::move(port), {.drain_after_write = true, .shortest_read = Millis{1}});
}

std::string RadioError::text() const {
    switch (kind) {
        case Kind::Serial: return fmt::format("serial port: {}", what);
        case Kind::NoAnswer: return fmt::format("no answer from the radio module ({})", what);
        case Kind::UnexpectedAnswer: return fmt::format("unexpected answer from the radio module ({})", what);
        case Kind::NotKept:
            return fmt::format("radio module setting 0x{} is 0x{} after writing 0x{}", hex_byte(address), hex_byte(read),
                               hex_byte(written));
        case Kind::Differs: return fmt::format("radio module setting {} differs and was not written again", what);
    }
    // Reached only for a value outside the enumeration; having no default case lets compilers warn
    // about a Kind without a text.
    return {};
}

// A quiet line is a success with 0 bytes, so callers decide for themselves whether silence
// matters. Other port errors, the end of input among them, come back as Serial errors.
RadioResult<std::size_t> rc1180_read_some(RadioHandle& h, uint8_t* buffer, std::size_t capacity, Millis timeout) {
    // Zero and negative waits are raised to the shortest read that radio_serial_line sets up.
    if (timeout <= Millis{1}) timeout = Millis{1};
    auto got = h.line->read(std::span<uint8_t>(buffer, capacity), timeout);
    if (got) return *got;
    const auto& e = got.error();
    if (e.kind == serial::SerialErrorKind::TimedOut) return std::size_t{0};
    if (e.kind == serial::SerialErrorKind::EndOfInput) return Err{serial_error("the port went away")};
    return Err{serial_error(e.text)};
}

// The 1000 ms window covers all n bytes together, not each one. Zero bytes return at once without
// a read, which rc1180_command relies on for commands that have no answer.
RadioResult<Bytes> rc1180_read_exact(RadioHandle& h, std::size_t n) {
    Bytes out(n);
    std::size_t have = 0;
    const Instant deadline = h.line->now() + kExactWindow;
    while (have < n) {
        const Instant now = h.line->now();
        if (now >= deadline) return Err{RadioError{RadioError::Kind::NoAnswer, "command"}};
        auto got = rc1180_read_some(h, out.data() + have, n - have, until(now, deadline));
        if (!got) return Err{got.error()};
        have += *got;
    }
    return out;
}

RadioResult<void> rc1180_expect_prompt(RadioHandle& h) {
    auto b = rc1180_read_exact(h, 1);
    if (!b) return Err{b.error()};
    if ((*b)[0] != kPrompt) return Err{RadioError{RadioError::Kind::UnexpectedAnswer, "expected '>' prompt"}};
    return {};
}

RadioResult<void> rc1180_write(RadioHandle& h, std::span<const uint8_t> bytes) {
    if (auto w = h.line->write(bytes); !w) return Err{serial_error(w.error().text)};
    return {};
}

// Reads and discards until one 50 ms read finds nothing. The 2000 ms cap ends the loop for a
// module that does not pause, and then the line may still be carrying data.
RadioResult<void> rc1180_drain(RadioHandle& h) {
    std::array<uint8_t, 64> scratch{};
    const Instant start = h.line->now();
    for (;;) {
        auto got = rc1180_read_some(h, scratch.data(), scratch.size(), kDrainRead);
        if (!got) return Err{got.error()};
        if (*got == 0 || h.line->now() - start >= kDrainMax) break;
    }
    // Bytes received earlier go too, so half a telegram from before is not joined to later output.
    h.buffer.clear();
    return {};
}

// Makes up to three tries, each starting with a drain. The prompt byte can also occur inside other
// data, so it counts only as the last byte received with 50 ms of silence behind it.
RadioResult<void> rc1180_enter_config(RadioHandle& h) {
    std::array<uint8_t, 64> scratch{};
    const uint8_t enter = 0x00;
    for (int attempt = 0; attempt < kEnterTries; ++attempt) {
        if (auto d = rc1180_drain(h); !d) return d;
        if (auto w = rc1180_write(h, std::span<const uint8_t>(&enter, 1)); !w) return w;
        const Instant mark = h.line->now() + kExactWindow;
        bool prompt = false;
        for (;;) {
            const Instant now = h.line->now();
            // A prompt seen shortly before the mark still gets its quiet read: one arriving at 990
            // ms is confirmed at about 1040 ms.
            if (!prompt && now >= mark) break;
            auto got = rc1180_read_some(h, scratch.data(), scratch.size(), prompt ? kPromptQuiet : until(now, mark));
            if (!got) return Err{got.error()};
            if (*got == 0) {
                if (prompt) return {};
                continue;
            }
            // Judged anew after each read that brings bytes, so later bytes that do not end in the
            // prompt withdraw an earlier match.
            prompt = scratch[*got - 1] == kPrompt;
            // A module that keeps talking past the mark ends the try, prompt or not.
            if (h.line->now() >= mark + (prompt ? kPromptQuiet : Millis{0})) break;
        }
    }
    return Err{RadioError{RadioError::Kind::NoAnswer, "configuration prompt"}};
}

// Awaits no prompt, unlike the other commands: what the module sends from now on is left for the
// listening code.
RadioResult<void> rc1180_exit_config(RadioHandle& h) {
    const uint8_t exit = kCmdExit;
    if (auto w = rc1180_write(h, std::span<const uint8_t>(&exit, 1)); !w) return w;
    h.buffer.clear();
    return {};
}

// Needs configuration mode. The order is command byte, prompt, arguments, answer, prompt; reading
// address 0x03 goes 'Y', '>', 0x03, value, '>'. The answer is taken by its length, so a value of
// 0x3E is not mistaken for the closing prompt.
RadioResult<Bytes> rc1180_command(RadioHandle& h, uint8_t command, std::span<const uint8_t> args, std::size_t answer) {
    if (auto w = rc1180_write(h, std::span<const uint8_t>(&command, 1)); !w) return Err{w.error()};
    if (auto p = rc1180_expect_prompt(h); !p) return Err{p.error()};
    if (!args.empty())
        if (auto w = rc1180_write(h, args); !w) return Err{w.error()};
    auto got = rc1180_read_exact(h, answer);
    if (!got) return got;
    if (auto p = rc1180_expect_prompt(h); !p) return Err{p.error()};
    return got;
}

RadioResult<uint8_t> rc1180_read_setting(RadioHandle& h, uint8_t address) {
    auto got = rc1180_command(h, kCmdRead, std::span<const uint8_t>(&address, 1), 1);
    if (!got) return Err{got.error()};
    return (*got)[0];
}

std::optional<RadioMode> radio_mode_by_name(std::string_view configured) {
    configured = trim_ascii(configured);
    // The name in the returned copy points to a string literal, so it stays valid as long as the
    // program runs.
    for (const auto& m : kModes)
        if (iequals(m.name, configured)) return m;
    return std::nullopt;
}

// The order decides which setting a Differs error names, since setup_steps reports the first
// mismatch.
std::vector<WantedSetting> rc1180_wanted_settings(uint8_t mode_value, bool cts) {
    return {{"MBUS_MODE", 0x03, mode_value},        {"NETWORK_ROLE", 0x12, 0x01},
            {"INSTALL_MODE", 0x3D, 0x02},           {"DECRYPT_FLAG", 0x3F, 0x00},
            {"RSSI_MODE", 0x05, 0x01},              {"DATA_INTERFACE", 0x36, 0x0C},
            {"UART_FLOW_CTRL", 0x35, cts ? uint8_t{0x01} : uint8_t{0x00}}, {"CONFIG_INTERFACE", 0x37, 0x01}};
}

namespace {

// Keeps the value found before writing, for the old -> new line that rc1180_setup prints.
struct Difference {
    WantedSetting setting;
    uint8_t read = 0;
};

// Stops at the first failure without leaving configuration mode; rc1180_setup does that. The
// written list is filled only once the read-back has confirmed the new values.
RadioResult<std::string> setup_steps(RadioHandle& h, const RadioMode& mode, bool cts, bool may_write,
                                     std::vector<Difference>& written) {
    if (auto e = rc1180_enter_config(h); !e) return Err{e.error()};
    std::string text;
    // At most 31 bytes, 0x61 to 0x7F; the first 0x00 or 0xFF ends the text early.
    for (unsigned a = 0x61; a <= 0x7F; ++a) {
        auto v = rc1180_read_setting(h, static_cast<uint8_t>(a));
        if (!v) return Err{v.error()};
        if (*v == 0x00 || *v == 0xFF) break;
        utf8::append(text, *v);
    }
    // Comparing first means that a module which already matches gets no memory write and no reset.
    std::vector<Difference> diffs;
    for (const auto& s : rc1180_wanted_settings(mode.value, cts)) {
        auto v = rc1180_read_setting(h, s.address);
        if (!v) return Err{v.error()};
        if (*v != s.value) diffs.push_back({s, *v});
    }
    if (!diffs.empty() && !may_write) return Err{RadioError{RadioError::Kind::Differs, diffs.front().setting.name}};
    if (!diffs.empty()) {
        // Address and value pairs go out in one command, closed by 0xFF. If only MBUS_MODE has to
        // become T1, the bytes are 03 01 FF.
        Bytes args;
        for (const auto& d : diffs) {
            args.push_back(d.setting.address);
            args.push_back(d.setting.value);
        }
        args.push_back(kMemoryEnd);
        if (auto c = rc1180_command(h, kCmdMemory, args, 0); !c) return Err{c.error()};
        static constexpr std::array<uint8_t, 3> kReset{'@', 'R', 'R'};
        if (auto w = rc1180_write(h, kReset); !w) return Err{w.error()};
        // After the pause, whatever the module sent meanwhile is discarded and configuration mode
        // is entered again, because the read-back below consists of commands.
        h.line->sleep_for(kAfterReset);
        if (auto d = rc1180_drain(h); !d) return Err{d.error()};
        if (auto e = rc1180_enter_config(h); !e) return Err{e.error()};
        for (const auto& d : diffs) {
            auto v = rc1180_read_setting(h, d.setting.address);
            if (!v) return Err{v.error()};
            if (*v != d.setting.value)
                return Err{RadioError{RadioError::Kind::NotKept, {}, d.setting.address, *v, d.setting.value}};
        }
        written = std::move(diffs);
    }
    // Sent on each set-up that gets this far, also when the memory already matched.
    const uint8_t mode_arg = mode.value;
    if (auto c = rc1180_command(h, kCmdMode, std::span<const uint8_t>(&mode_arg, 1), 0); !c) return Err{c.error()};
    const uint8_t install = 0x02;
    if (auto c = rc1180_command(h, kCmdInstall, std::span<const uint8_t>(&install, 1), 0); !c) return Err{c.error()};
    if (auto x = rc1180_exit_config(h); !x) return Err{x.error()};
    return text;
}

}  // namespace

RadioResult<std::string> rc1180_setup(RadioHandle& h, const RadioMode& mode, bool cts, bool may_write,
                                      const std::function<void(const std::string&)>& print) {
    std::vector<Difference> written;
    auto text = setup_steps(h, mode, cts, may_write, written);
    // A failure may have left the module in configuration mode, so it is told to leave. The
    // outcome is ignored to keep the first error for the caller.
    if (!text) {
        (void)rc1180_exit_config(h);
        return text;
    }
    // Reached only after the whole set-up has succeeded, the mode commands and the exit included.
    for (const auto& d : written)
        print(fmt::format("[wmbus] radio module setting {} saved: 0x{} -> 0x{}\n", d.setting.name, hex_byte(d.read),
                          hex_byte(d.setting.value)));
    return text;
}

}  // namespace tavik::wmbus

#pragma once
// Seams shared by the DALI tests (and the next layers' tests): captured console
// lines and logger records, the fake device environment shared with a link
// thread, and a scripted MCU with a small virtual bus of control gear and input
// devices behind it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fake_device_env.hpp"
#include "dali/cmd.hpp"
#include "dali/console.hpp"
#include "dali/uart.hpp"
#include "loggers/logger.hpp"
#include "test_support/log_capture.hpp"

namespace tavik::dali::testing {

// Console lines and logger records of the whole test binary.
class Capture {
public:
    static Capture& get() {
        static Capture* c = [] {
            auto* cap = new Capture;
            set_dali_print_sink([cap](std::string_view text) {
                std::lock_guard lock(cap->mu_);
                cap->lines_.emplace_back(text);
            });
            test_support::LogCapture::get();
            return cap;
        }();
        return *c;
    }
    std::vector<std::string> take_lines() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }
    // Logger records as "message | detail".
    std::vector<std::string> take_logs() {
        std::vector<std::string> logs;
        for (const auto& r : test_support::LogCapture::get().take())
            logs.push_back(r.message + " | " + r.detail.value_or(""));
        return logs;
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
        test_support::LogCapture::get().clear();
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// An environment whose console lines and records go to the Capture above,
// beside those of the layers without an environment, so that a test reads them
// in the order they were made.
inline DeviceEnv captured(DeviceEnv env) {
    env.print = [](std::string_view line) { dali_print(line); };
    env.log = [](std::string message, std::optional<std::string> detail) {
        log_dali(std::move(message), detail.value_or(""));
    };
    return env;
}

// FakeDeviceEnv for a link thread and the test at once: the model a map of
// exact paths (sets stored and recorded in order), the console and the log
// captured.
class SharedFakeEnv {
public:
    SharedFakeEnv() { fake_.apply_sets = true; }
    DeviceEnv env() { return captured(fake_.env()); }
    void put(const std::string& path, nlohmann::json value) {
        fake_.locked([&] { fake_.model[path] = std::move(value); });
    }
    std::vector<FakeDeviceEnv::Set> writes() {
        return fake_.locked([&] { return fake_.sets; });
    }

private:
    FakeDeviceEnv fake_;
};

// What a device needs for the random-address search: the long addresses it
// draws at each RANDOMISE (the last one repeats) and its place in the search.
struct Searchable {
    std::vector<uint32_t> randoms{0x800000};
    std::size_t draws = 0;
    uint32_t random = 0xFFFFFF;
    bool initialised = false;
    bool withdrawn = false;
};

// A control gear: answers to queries, some of them depending on DTR0.
// Gear without a short address sit at map keys 64 and up, which no address
// byte reaches.
struct VirtualGear : Searchable {
    std::map<uint8_t, uint8_t> answers;                       // query opcode -> byte
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> selected;  // (DTR0, opcode) -> byte
};

// An input device: device queries and per-instance queries.
struct VirtualInput : Searchable {
    std::map<uint8_t, uint8_t> answers;                               // opcode after FE -> byte
    std::map<uint8_t, std::map<uint8_t, uint8_t>> instance_answers;   // instance -> opcode -> byte
};

inline constexpr uint8_t unaddressed_key = 64;

struct SentFrame {
    uint8_t cmd;
    std::vector<uint8_t> data;
};

// DALI_RESULT data bytes.
inline std::vector<uint8_t> dali_result(uint8_t ch, uint8_t status) { return {ch, status}; }
inline std::vector<uint8_t> dali_result(uint8_t ch, uint8_t status, uint8_t byte) { return {ch, status, byte}; }

// The MCU and the two lines behind it, answering synchronously. A script may
// take over any request (return a result) or leave it to the virtual bus.
// While a simulator thread serves it, touch the members only inside locked().
class VirtualBus {
public:
    using Script = std::function<std::optional<McuResult>(uint8_t cmd, const std::vector<uint8_t>& data)>;

    std::map<uint8_t, VirtualGear> gear[2];
    std::map<uint8_t, VirtualInput> inputs[2];
    Script script;
    std::array<bool, 2> power{true, true};

    McuResult handle(uint8_t cmd, const std::vector<uint8_t>& data) {
        std::lock_guard lock(mu_);
        sent_.push_back({cmd, data});
        if (script)
            if (auto r = script(cmd, data)) return std::move(*r);
        McuResponse answer;
        switch (cmd) {
            case link_frame_forward16:
                if (data.size() != 4) return Err{DaliTransportError::nak(3)};
                answer.cmd = 0x81;
                answer.data = forward16(data[0], data[1], data[2]);
                return answer;
            case link_frame_forward24:
                if (data.size() != 5) return Err{DaliTransportError::nak(3)};
                answer.cmd = 0x81;
                answer.data = forward24(data[0], data[1], data[2], data[3]);
                return answer;
            case link_frame_bus_power:
                if (data.size() != 2) return Err{DaliTransportError::nak(3)};
                if (data[0] < 1 || data[0] > 2) return Err{DaliTransportError::nak(2)};
                power[data[0] - 1] = data[1] != 0;
                answer.cmd = link_frame_ack;
                return answer;
            case link_frame_status:
                answer.cmd = link_frame_status_answer;
                answer.data = {power[0], power[1], 0, 3, 2, 7, 0, 1, 0x51, 0x80, 0, 12, 0, 0};
                return answer;
            default: return Err{DaliTransportError::nak(1)};
        }
    }

    template <class F>
    decltype(auto) locked(F&& f) {
        std::lock_guard lock(mu_);
        return f(*this);
    }

    McuRequestFn request_fn() {
        return [this](uint8_t cmd, std::vector<uint8_t> data) { return handle(cmd, data); };
    }
    // The forward-frame layer over this bus, with no pauses.
    DaliBus bus(DaliBusCounters& counters) {
        return DaliBus::over(request_fn(), counters, [](std::chrono::milliseconds) {});
    }

    std::vector<SentFrame> sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }
    void clear_sent() {
        std::lock_guard lock(mu_);
        sent_.clear();
    }

private:
    // Configuration commands act on their second copy in a row only.
    bool second_copy(int line, uint32_t frame) {
        const bool second = last_frame_[line] == frame;
        last_frame_[line] = second ? 0xFFFFFFFF : frame;
        return second;
    }

    template <class Map>
    static uint8_t free_key(const Map& devices) {
        uint8_t k = unaddressed_key;
        while (devices.count(k) && k < 255) ++k;
        return k;
    }

    // A device moves to a short address, or back among the unaddressed.
    template <class Map>
    static void readdress(Map& devices, uint8_t from, std::optional<uint8_t> to) {
        auto node = devices.extract(from);
        node.key() = to ? *to : free_key(devices);
        devices.insert(std::move(node));
    }

    // The random-address search, shared by gear (16-bit) and input devices
    // (24-bit). `op` names the step; gives the DALI_RESULT.
    enum class SearchOp { Terminate, Initialise, Randomise, Compare, Withdraw, SearchH, SearchM, SearchL, Program, Verify };
    template <class Map>
    std::vector<uint8_t> search_step(uint8_t ch, Map& devices, SearchOp op, uint8_t data, bool input) {
        const int line = ch == 2 ? 1 : 0;
        uint32_t& search = search_[line];
        auto participants = [&] {
            std::vector<uint8_t> keys;
            for (auto& [k, d] : devices)
                if (d.initialised && !d.withdrawn && d.random <= search) keys.push_back(k);
            return keys;
        };
        switch (op) {
            case SearchOp::Terminate:
                for (auto& [k, d] : devices) d.initialised = false;
                return dali_result(ch, 1);
            case SearchOp::Initialise: {
                const uint8_t unaddressed = input ? 0x7F : 0xFF;
                const uint8_t all = input ? 0xFF : 0x00;
                for (auto& [k, d] : devices) {
                    const bool addressed = k < unaddressed_key;
                    const bool in = data == all || (data == unaddressed && !addressed) ||
                                    (addressed && (input ? data == k : data == (k << 1 | 1)));
                    if (in) {
                        d.initialised = true;
                        d.withdrawn = false;
                    }
                }
                return dali_result(ch, 1);
            }
            case SearchOp::Randomise:
                for (auto& [k, d] : devices) {
                    if (!d.initialised) continue;
                    d.random = d.randoms[std::min(d.draws, d.randoms.size() - 1)] & 0xFFFFFF;
                    ++d.draws;
                }
                return dali_result(ch, 1);
            case SearchOp::Compare: {
                auto keys = participants();
                if (keys.empty()) return dali_result(ch, 1);
                if (keys.size() > 1) return dali_result(ch, 3);
                return dali_result(ch, 0, 0xFF);
            }
            case SearchOp::Withdraw:
                for (auto& [k, d] : devices)
                    if (d.initialised && d.random == search) d.withdrawn = true;
                return dali_result(ch, 1);
            case SearchOp::SearchH: search = (search & 0x00FFFF) | uint32_t{data} << 16; return dali_result(ch, 1);
            case SearchOp::SearchM: search = (search & 0xFF00FF) | uint32_t{data} << 8; return dali_result(ch, 1);
            case SearchOp::SearchL: search = (search & 0xFFFF00) | data; return dali_result(ch, 1);
            case SearchOp::Program: {
                std::optional<uint8_t> target;
                if (data != 0xFF) target = static_cast<uint8_t>(input ? data : data >> 1);
                for (auto& [k, d] : devices)
                    if (d.initialised && d.random == search) {
                        readdress(devices, k, target);
                        break;
                    }
                return dali_result(ch, 1);
            }
            case SearchOp::Verify: {
                const uint8_t a = static_cast<uint8_t>(input ? data : data >> 1);
                auto it = devices.find(a);
                if (it != devices.end() && it->second.initialised) return dali_result(ch, 0, 0xFF);
                return dali_result(ch, 1);
            }
        }
        return dali_result(ch, 1);
    }

    std::vector<uint8_t> forward16(uint8_t ch, uint8_t first, uint8_t second) {
        const int index = ch == 2 ? 1 : 0;
        auto& line = dtr0_[index];
        auto& gears = gear[index];
        const uint32_t frame = uint32_t{first} << 8 | second;
        switch (first) {
            case special_dtr0: line = second; return dali_result(ch, 1);
            case special_terminate: return search_step(ch, gears, SearchOp::Terminate, second, false);
            case special_initialise:
                if (!second_copy(index, frame)) return dali_result(ch, 1);
                return search_step(ch, gears, SearchOp::Initialise, second, false);
            case special_randomise:
                if (!second_copy(index, frame)) return dali_result(ch, 1);
                return search_step(ch, gears, SearchOp::Randomise, second, false);
            case special_compare: return search_step(ch, gears, SearchOp::Compare, second, false);
            case special_withdraw: return search_step(ch, gears, SearchOp::Withdraw, second, false);
            case special_searchaddr_h: return search_step(ch, gears, SearchOp::SearchH, second, false);
            case special_searchaddr_m: return search_step(ch, gears, SearchOp::SearchM, second, false);
            case special_searchaddr_l: return search_step(ch, gears, SearchOp::SearchL, second, false);
            case special_program_short_address: return search_step(ch, gears, SearchOp::Program, second, false);
            case special_verify_short_address: return search_step(ch, gears, SearchOp::Verify, second, false);
            default: break;
        }
        if (first == 0xFF && second == 0x80) {  // broadcast SET SHORT ADDRESS
            if (second_copy(index, frame) && line == 0xFF) {
                std::vector<uint8_t> keys;
                for (auto& [k, d] : gears)
                    if (k < unaddressed_key) keys.push_back(k);
                for (uint8_t k : keys) readdress(gears, k, std::nullopt);
            }
            return dali_result(ch, 1);
        }
        if ((first & 0x81) != 0x01) {  // special commands, groups, broadcast, levels
            last_frame_[index] = frame;
            return dali_result(ch, 1);
        }
        auto it = gears.find(static_cast<uint8_t>(first >> 1));
        if (it == gears.end()) return dali_result(ch, 1);
        if (second >= 0x40 && second <= 0x80) {  // configuration commands
            if (!second_copy(index, frame)) return dali_result(ch, 1);
            auto& answers = it->second.answers;
            if (second >= 0x60 && second < 0x80) {
                const uint8_t g = second & 0x0F;
                uint8_t& bits = answers[g < 8 ? 0xC0 : 0xC1];
                const auto bit = static_cast<uint8_t>(1u << (g & 7));
                bits = second < 0x70 ? static_cast<uint8_t>(bits | bit) : static_cast<uint8_t>(bits & ~bit);
            } else if (second >= 0x40 && second < 0x60) {
                answers[static_cast<uint8_t>(0xB0 + (second & 0x0F))] = second < 0x50 ? line : 0xFF;
            } else if (second == 0x80) {
                readdress(gears, it->first, line == 0xFF ? std::nullopt : std::optional<uint8_t>(line >> 1));
            }
            return dali_result(ch, 1);
        }
        last_frame_[index] = frame;
        if (auto s = it->second.selected.find({line, second}); s != it->second.selected.end())
            return dali_result(ch, 0, s->second);
        if (auto a = it->second.answers.find(second); a != it->second.answers.end()) return dali_result(ch, 0, a->second);
        return dali_result(ch, 1);
    }

    std::vector<uint8_t> forward24(uint8_t ch, uint8_t b1, uint8_t b2, uint8_t b3) {
        const int index = ch == 2 ? 1 : 0;
        auto& devices = inputs[index];
        const uint32_t frame = 0x1000000u | uint32_t{b1} << 16 | uint32_t{b2} << 8 | b3;
        if (b1 == 0xC1) {
            switch (b2) {
                case 0x00: return search_step(ch, devices, SearchOp::Terminate, b3, true);
                case 0x01:
                    if (!second_copy(index, frame)) return dali_result(ch, 1);
                    return search_step(ch, devices, SearchOp::Initialise, b3, true);
                case 0x02:
                    if (!second_copy(index, frame)) return dali_result(ch, 1);
                    return search_step(ch, devices, SearchOp::Randomise, b3, true);
                case 0x03: return search_step(ch, devices, SearchOp::Compare, b3, true);
                case 0x04: return search_step(ch, devices, SearchOp::Withdraw, b3, true);
                case 0x05: return search_step(ch, devices, SearchOp::SearchH, b3, true);
                case 0x06: return search_step(ch, devices, SearchOp::SearchM, b3, true);
                case 0x07: return search_step(ch, devices, SearchOp::SearchL, b3, true);
                case 0x08: return search_step(ch, devices, SearchOp::Program, b3, true);
                case 0x09: return search_step(ch, devices, SearchOp::Verify, b3, true);
                case 0x0A:  // QUERY SHORT ADDRESS of the device the search address selects
                    for (auto& [k, d] : devices)
                        if (d.initialised && d.random == search_[index])
                            return dali_result(ch, 0, k < unaddressed_key ? k : uint8_t{0xFF});
                    return dali_result(ch, 1);
                case 0x30: input_dtr0_[index] = b3; return dali_result(ch, 1);
                default: return dali_result(ch, 1);
            }
        }
        if ((b1 & 0x81) != 0x01) return dali_result(ch, 1);
        auto it = devices.find(static_cast<uint8_t>(b1 >> 1));
        if (it == devices.end()) return dali_result(ch, 1);
        if (b2 == 0xFE && b3 == 0x14) {  // SET SHORT ADDRESS, sent twice
            if (second_copy(index, frame))
                readdress(devices, it->first,
                          input_dtr0_[index] == 0xFF ? std::nullopt : std::optional<uint8_t>(input_dtr0_[index]));
            return dali_result(ch, 1);
        }
        const std::map<uint8_t, uint8_t>* table = nullptr;
        if (b2 == 0xFE) {
            table = &it->second.answers;
        } else if (auto inst = it->second.instance_answers.find(b2); inst != it->second.instance_answers.end()) {
            table = &inst->second;
        }
        if (!table) return dali_result(ch, 1);
        if (auto a = table->find(b3); a != table->end()) return dali_result(ch, 0, a->second);
        return dali_result(ch, 1);
    }

    std::mutex mu_;
    std::vector<SentFrame> sent_;
    uint8_t dtr0_[2] = {0, 0};
    uint8_t input_dtr0_[2] = {0, 0};
    uint32_t search_[2] = {0xFFFFFF, 0xFFFFFF};
    uint32_t last_frame_[2] = {0xFFFFFFFF, 0xFFFFFFFF};
};

}  // namespace tavik::dali::testing

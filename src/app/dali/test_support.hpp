#pragma once
// Seams shared by the DALI tests (and the next layers' tests): captured console
// lines and logger records, a model held in a map, and a scripted MCU with a
// small virtual bus of control gear and input devices behind it.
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

#include "dali/cmd.hpp"
#include "dali/console.hpp"
#include "dali/model_port.hpp"
#include "dali/uart.hpp"
#include "loggers/logger.hpp"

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
            install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{[cap](LogRecord r) {
                std::lock_guard lock(cap->mu_);
                cap->logs_.push_back(r.message + " | " + r.detail.value_or(""));
            }}));
            return cap;
        }();
        return *c;
    }
    std::vector<std::string> take_lines() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }
    std::vector<std::string> take_logs() {
        std::lock_guard lock(mu_);
        return std::exchange(logs_, {});
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
        logs_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<std::string> logs_;
};

struct ModelWrite {
    std::string path;
    nlohmann::json value;
    bool force;
};

// The model as a map of exact paths; writes are recorded in order.
class FakeModel {
public:
    ModelPort port() {
        ModelPort p;
        p.get = [this](const std::string& path) -> std::optional<nlohmann::json> {
            std::lock_guard lock(mu_);
            auto it = values_.find(path);
            if (it == values_.end()) return std::nullopt;
            return it->second;
        };
        p.set = [this](const std::string& path, nlohmann::json value, bool force) {
            std::lock_guard lock(mu_);
            writes_.push_back({path, value, force});
            values_[path] = std::move(value);
        };
        return p;
    }
    void put(const std::string& path, nlohmann::json value) {
        std::lock_guard lock(mu_);
        values_[path] = std::move(value);
    }
    std::vector<ModelWrite> writes() {
        std::lock_guard lock(mu_);
        return writes_;
    }

private:
    std::mutex mu_;
    std::map<std::string, nlohmann::json> values_;
    std::vector<ModelWrite> writes_;
};

// A control gear: answers to queries, some of them depending on DTR0.
struct VirtualGear {
    std::map<uint8_t, uint8_t> answers;                       // query opcode -> byte
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> selected;  // (DTR0, opcode) -> byte
};

// An input device: device queries and per-instance queries.
struct VirtualInput {
    std::map<uint8_t, uint8_t> answers;                               // opcode after FE -> byte
    std::map<uint8_t, std::map<uint8_t, uint8_t>> instance_answers;   // instance -> opcode -> byte
};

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
            case mcu_cmd_forward16:
                if (data.size() != 4) return Err{DaliTransportError::nak(3)};
                answer.cmd = 0x81;
                answer.data = forward16(data[0], data[1], data[2]);
                return answer;
            case mcu_cmd_forward24:
                if (data.size() != 5) return Err{DaliTransportError::nak(3)};
                answer.cmd = 0x81;
                answer.data = forward24(data[0], data[1], data[2], data[3]);
                return answer;
            case mcu_cmd_bus_power:
                if (data.size() != 2) return Err{DaliTransportError::nak(3)};
                if (data[0] < 1 || data[0] > 2) return Err{DaliTransportError::nak(2)};
                power[data[0] - 1] = data[1] != 0;
                answer.cmd = mcu_cmd_ack;
                return answer;
            case mcu_cmd_status:
                answer.cmd = mcu_cmd_status_answer;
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
    std::vector<uint8_t> forward16(uint8_t ch, uint8_t first, uint8_t second) {
        auto& line = dtr0_[ch == 2 ? 1 : 0];
        if (first == special_dtr0) {
            line = second;
            return dali_result(ch, 1);
        }
        if ((first & 0x81) != 0x01) return dali_result(ch, 1);  // special commands, groups, broadcast, levels
        auto& gears = gear[ch == 2 ? 1 : 0];
        auto it = gears.find(static_cast<uint8_t>(first >> 1));
        if (it == gears.end()) return dali_result(ch, 1);
        if (auto s = it->second.selected.find({line, second}); s != it->second.selected.end())
            return dali_result(ch, 0, s->second);
        if (auto a = it->second.answers.find(second); a != it->second.answers.end()) return dali_result(ch, 0, a->second);
        return dali_result(ch, 1);
    }

    std::vector<uint8_t> forward24(uint8_t ch, uint8_t b1, uint8_t b2, uint8_t b3) {
        if ((b1 & 0x81) != 0x01) return dali_result(ch, 1);
        auto& devices = inputs[ch == 2 ? 1 : 0];
        auto it = devices.find(static_cast<uint8_t>(b1 >> 1));
        if (it == devices.end()) return dali_result(ch, 1);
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
};

}  // namespace tavik::dali::testing

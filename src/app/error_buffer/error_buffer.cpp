#include "error_buffer/error_buffer.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "common/clock.hpp"

namespace tavik::error_buffer {
namespace {
constexpr std::array<std::string_view, 8> names = {"modbus", "mqtt", "rules", "dali",
                                                   "ozmira", "mbus", "mail", "persist"};
struct Buffer {
    std::mutex mutex;
    std::map<Source, std::deque<LogRecord>> lists;
};
Buffer& buffer() {
    static Buffer b;
    return b;
}
uint64_t record_ms(const LogRecord& r) { return timespec_to_ms(r.timestamp); }
nlohmann::json to_json(const LogRecord& r, Source s) {
    nlohmann::json o = nlohmann::json::object();
    o["code"] = r.code ? nlohmann::json(*r.code) : nlohmann::json();
    o["detail"] = r.detail ? nlohmann::json(*r.detail) : nlohmann::json();
    o["id"] = r.id ? nlohmann::json(*r.id) : nlohmann::json();
    o["message"] = r.message;
    o["src"] = std::string(source_name(s));
    o["timestamp"] = record_ms(r);
    return o;
}
}  // namespace

std::string_view source_name(Source s) { return names[static_cast<size_t>(s)]; }

std::optional<Source> parse_source(std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<Source>(i);
    return std::nullopt;
}

Source buffer_source(LogSource s) {
    switch (s) {
        case LogSource::ModbusRtu:
        case LogSource::ModbusTcp:
        case LogSource::ModbusTcpServer:
        case LogSource::ModbusTcpGateway: return Source::Modbus;
        case LogSource::Rules: return Source::Rules;
        case LogSource::Mqtt: return Source::Mqtt;
        case LogSource::Dali: return Source::Dali;
        case LogSource::Ozmira: return Source::Ozmira;
        case LogSource::Mbus: return Source::Mbus;
        case LogSource::Mail: return Source::Mail;
        case LogSource::Persist: return Source::Persist;
    }
    return Source::Rules;
}

void sink(LogRecord record) {
    Source s = buffer_source(record.source);
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    auto& list = b.lists[s];
    list.push_front(std::move(record));
    while (list.size() > max_entries_per_source) list.pop_back();
}

nlohmann::json list(std::optional<Source> src) {
    std::vector<std::pair<Source, LogRecord>> copy;
    {
        auto& b = buffer();
        std::lock_guard lock(b.mutex);
        for (const auto& [s, entries] : b.lists) {
            if (src && *src != s) continue;
            for (const auto& r : entries) copy.emplace_back(s, r);
        }
    }
    if (!src)
        std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
            const timespec &x = a.second.timestamp, &y = b.second.timestamp;
            return x.tv_sec != y.tv_sec ? x.tv_sec > y.tv_sec : x.tv_nsec > y.tv_nsec;
        });
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [s, r] : copy) out.push_back(to_json(r, s));
    return out;
}

void clear(std::optional<Source> src) {
    auto& b = buffer();
    std::lock_guard lock(b.mutex);
    if (src)
        b.lists.erase(*src);
    else
        b.lists.clear();
}

}  // namespace tavik::error_buffer

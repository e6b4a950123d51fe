#pragma once
// The test binary's process-wide logger, capturing MQTT records.
#include <mutex>
#include <string>
#include <vector>

#include "loggers/logger.hpp"

namespace tavik::mqtt::testing {

struct Logged {
    std::string message;
    std::string detail;
    bool operator==(const Logged&) const = default;
};

class LogCapture {
public:
    static LogCapture& get() {
        static LogCapture* c = [] {
            auto* cap = new LogCapture;
            install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{[cap](LogRecord r) {
                std::lock_guard lock(cap->mu_);
                if (r.source == LogSource::Mqtt) cap->lines_.push_back({r.message, r.detail.value_or("")});
            }}));
            return cap;
        }();
        return *c;
    }
    std::vector<Logged> take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mu_;
    std::vector<Logged> lines_;
};

}  // namespace tavik::mqtt::testing

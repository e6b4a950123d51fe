#pragma once
// The MQTT records of the test binary's logger (test_support::LogCapture).
#include <string>
#include <vector>

#include "loggers/logger.hpp"
#include "test_support/log_capture.hpp"

namespace tavik::mqtt::testing {

struct Logged {
    std::string message;
    std::string detail;
    bool operator==(const Logged&) const = default;
};

class LogCapture {
public:
    static LogCapture& get() {
        static LogCapture c;
        return c;
    }
    // The MQTT records since the last take; those of other sources are dropped.
    std::vector<Logged> take() {
        std::vector<Logged> out;
        for (const auto& r : test_support::LogCapture::get().take(LogSource::Mqtt))
            out.push_back({r.message, r.detail.value_or("")});
        return out;
    }

private:
    LogCapture() { test_support::LogCapture::get(); }
};

}  // namespace tavik::mqtt::testing

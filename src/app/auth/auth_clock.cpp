#include "auth/auth_clock.hpp"

#include <time.h>

namespace tavik {
namespace {

class SystemAuthClock final : public AuthClock {
public:
    uint64_t mono_ms() const override {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
    int64_t unix_secs() const override {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec);
    }
};

}  // namespace

const AuthClock& system_auth_clock() {
    static const SystemAuthClock clock;
    return clock;
}

}  // namespace tavik

/*
 * Implements AuthClock by forwarding both readings to the common clock functions, failures
 * included, and shares one stateless instance through system_auth_clock.
 */
#include "auth/auth_clock.hpp"

#include "common/clock.hpp"

namespace tavik {
namespace {

class SystemAuthClock final : public AuthClock {
public:
    Result<uint64_t> mono_ms() const override { return monotonic_ms(); }
    Result<int64_t> unix_secs() const override { return wall_clock_secs(); }
};

}  // namespace

const AuthClock& system_auth_clock() {
    static const SystemAuthClock clock;
    return clock;
}

}  // namespace tavik

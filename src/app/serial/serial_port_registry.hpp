#pragma once
// The process-wide record of serial port names in use. Whoever drives a line
// claims its name first and gives up when the claim is refused, so two buses
// never interleave frames on one device. It only records names: it never opens,
// locks or checks a device.
//
// Names are trimmed of Unicode white space at both ends and compared exactly
// otherwise (a full device path and a short name are different entries).
// Any thread may call any of these at any time; the one lock is held only for
// the single set operation.
#include <optional>
#include <string>
#include <string_view>

namespace tavik::serial {

// Removes leading and trailing Unicode White_Space characters.
std::string trim_port_name(std::string_view name);

// True when the trimmed name was not yet held and is now; false when another
// holder has it or the name is empty after trimming (never added).
bool serial_port_registry_insert(std::string_view name);

// Whether the trimmed name is held (a look, not a claim).
bool serial_port_registry_contains(std::string_view name);

// A claimed name, for holders that give their port up again. Dropping a claim
// that was not released releases it.
class SerialPortClaim {
public:
    SerialPortClaim(SerialPortClaim&& other) noexcept : name_(std::move(other.name_)), held_(other.held_) {
        other.held_ = false;
    }
    SerialPortClaim& operator=(SerialPortClaim&& other) noexcept;
    SerialPortClaim(const SerialPortClaim&) = delete;
    SerialPortClaim& operator=(const SerialPortClaim&) = delete;
    ~SerialPortClaim();

    // The trimmed name.
    const std::string& name() const { return name_; }

private:
    friend std::optional<SerialPortClaim> claim_serial_port(std::string_view name);
    friend void release_serial_port(SerialPortClaim claim);
    explicit SerialPortClaim(std::string name) : name_(std::move(name)), held_(true) {}
    void release();
    std::string name_;
    bool held_ = false;
};

// serial_port_registry_insert, answered with the claim; nothing when refused.
// Composes no message: each caller reports a refusal in its own words.
std::optional<SerialPortClaim> claim_serial_port(std::string_view name);

// Removes the claim's name if present (no effect when it is absent).
void release_serial_port(SerialPortClaim claim);

}  // namespace tavik::serial

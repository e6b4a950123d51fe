#include "serial/serial_port_registry.hpp"

#include <mutex>
#include <set>

namespace tavik::serial {

namespace {

struct Registry {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The Unicode White_Space characters in UTF-8.
constexpr std::string_view white_space[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

}  // namespace

std::string trim_port_name(std::string_view name) {
    for (bool again = true; again && !name.empty();) {
        again = false;
        for (auto ws : white_space) {
            if (name.starts_with(ws)) {
                name.remove_prefix(ws.size());
                again = true;
                break;
            }
        }
    }
    for (bool again = true; again && !name.empty();) {
        again = false;
        for (auto ws : white_space) {
            if (name.ends_with(ws)) {
                name.remove_suffix(ws.size());
                again = true;
                break;
            }
        }
    }
    return std::string(name);
}

bool serial_port_registry_insert(std::string_view name) {
    std::string trimmed = trim_port_name(name);
    if (trimmed.empty()) return false;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.names.insert(std::move(trimmed)).second;
}

bool serial_port_registry_contains(std::string_view name) {
    std::string trimmed = trim_port_name(name);
    if (trimmed.empty()) return false;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.names.contains(trimmed);
}

SerialPortClaim& SerialPortClaim::operator=(SerialPortClaim&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::move(other.name_);
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

SerialPortClaim::~SerialPortClaim() { release(); }

void SerialPortClaim::release() {
    if (!held_) return;
    held_ = false;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.names.erase(name_);
}

std::optional<SerialPortClaim> claim_serial_port(std::string_view name) {
    std::string trimmed = trim_port_name(name);
    if (!serial_port_registry_insert(trimmed)) return std::nullopt;
    return SerialPortClaim(std::move(trimmed));
}

void release_serial_port(SerialPortClaim claim) { claim.release(); }

}  // namespace tavik::serial

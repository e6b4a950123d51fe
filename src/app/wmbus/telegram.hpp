#pragma once
// Wireless M-Bus telegrams as the radio module hands them on (length byte, C,
// M, A, CI, ...): the link layers, the authentication and fragmentation layer
// and the transport header are read into a ParsedTelegram; nothing is
// decrypted here. Every offset taken from the air is checked against the
// telegram's length before it is used. Pure: no I/O, no model.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tavik::wmbus {

using Bytes = std::vector<uint8_t>;

// Why a telegram cannot be read (yet): a kind and its argument.
struct ReadProblem {
    enum Kind : uint8_t {
        ShortMessage = 0,
        SecurityMode = 1,
        LinkEncryption = 2,
        LinkFormat = 3,
        MessageFormat = 4,
        EncryptedLength = 5,
        Key = 0xFF,
    };
    enum KeyArg : uint8_t { KeyNeeded = 0, BadKey = 1, WrongKey = 2 };
    uint8_t kind = 0;
    uint8_t arg = 0;
    static ReadProblem key(KeyArg a) { return {Key, a}; }
    bool is_key() const { return kind == Key; }
    // Kinds whose argument tells two problems apart.
    bool same_as(const ReadProblem& o) const;
};

struct WmbusIdentity {
    std::string manufacturer;    // "KAM", or "0000" for letters outside A-Z
    std::string identification;  // eight uppercase hexadecimal digits
    uint8_t version = 0;
    uint8_t device_type = 0;
    std::string meter_id() const { return manufacturer + "-" + identification; }
};

WmbusIdentity wmbus_identity(uint16_t m_field, std::span<const uint8_t, 4> id_bytes, uint8_t version,
                             uint8_t device_type);

struct Encryption {
    enum class Kind : uint8_t { None, Mode5, Mode7, LinkLayer };
    Kind kind = Kind::None;
    unsigned blocks = 0;     // Mode5, Mode7
    std::size_t ell_ci = 0;  // LinkLayer: offset of the extended link layer's CI
};

struct AflMac {
    bool present = false;
    uint8_t mcl = 0;
    std::array<uint8_t, 4> mcr{};
    std::array<uint8_t, 8> mac{};
};

struct ParsedTelegram {
    WmbusIdentity identity;
    std::array<uint8_t, 8> address{};  // M (2), identification (4), version, device type
    std::array<uint8_t, 4> id_bytes{};
    bool has_header = false;
    std::size_t config_offset = 0;
    Encryption encryption;
    std::size_t payload_start = 0;
    std::size_t ci_offset = 0;
    AflMac afl;
    std::optional<ReadProblem> problem;
    bool compact = false;
    bool encrypted = false;
    uint8_t access_number = 0;
};

Result<ParsedTelegram> wmbus_parse_telegram(std::span<const uint8_t> telegram);

// Bytes taken by the CI field and its transport header at the start of a payload.
std::size_t ci_header_length(std::span<const uint8_t> payload);
inline bool is_compact_ci(uint8_t ci) { return ci == 0x73 || ci == 0x79 || ci == 0x7B; }

std::string wmbus_problem_text(const ReadProblem& p);
// "Cannot be read yet: ..." for kinds 0 to 5.
std::optional<std::string> wmbus_cannot_read_text(const std::optional<ReadProblem>& p);
// "keyNeeded", "badKey", "wrongKey" for key problems.
std::optional<std::string> wmbus_lock_text(const std::optional<ReadProblem>& p);

}  // namespace tavik::wmbus

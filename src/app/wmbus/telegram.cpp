#include "wmbus/telegram.hpp"

#include <fmt/format.h>

#include "foundation/hex.hpp"

namespace tavik::wmbus {

bool ReadProblem::same_as(const ReadProblem& o) const {
    if (kind != o.kind) return false;
    if (kind == SecurityMode || kind == LinkFormat || kind == MessageFormat || kind == Key) return arg == o.arg;
    return true;
}

WmbusIdentity wmbus_identity(uint16_t m_field, std::span<const uint8_t, 4> id_bytes, uint8_t version,
                             uint8_t device_type) {
    WmbusIdentity id;
    const unsigned m = m_field & 0x7FFF;
    const char letters[3] = {static_cast<char>(((m >> 10) & 0x1F) + 0x40), static_cast<char>(((m >> 5) & 0x1F) + 0x40),
                             static_cast<char>((m & 0x1F) + 0x40)};
    bool regular = true;
    for (char c : letters) regular = regular && c >= 'A' && c <= 'Z';
    id.manufacturer = regular ? std::string(letters, 3) : fmt::format("{:04X}", m);
    const uint32_t number = static_cast<uint32_t>(id_bytes[0]) | (static_cast<uint32_t>(id_bytes[1]) << 8) |
                            (static_cast<uint32_t>(id_bytes[2]) << 16) | (static_cast<uint32_t>(id_bytes[3]) << 24);
    id.identification = fmt::format("{:08X}", number);
    id.version = version;
    id.device_type = device_type;
    return id;
}

namespace {

void take_identity(ParsedTelegram& t, std::span<const uint8_t> b, std::size_t m_at, std::size_t id_at,
                   std::size_t ver_at, std::size_t type_at) {
    t.address = {b[m_at], b[m_at + 1], b[id_at], b[id_at + 1], b[id_at + 2], b[id_at + 3], b[ver_at], b[type_at]};
    t.id_bytes = {b[id_at], b[id_at + 1], b[id_at + 2], b[id_at + 3]};
    t.identity = wmbus_identity(static_cast<uint16_t>(b[m_at] | (b[m_at + 1] << 8)),
                                std::span<const uint8_t, 4>(t.id_bytes), b[ver_at], b[type_at]);
}

}  // namespace

Result<ParsedTelegram> wmbus_parse_telegram(std::span<const uint8_t> b) {
    const std::size_t len = b.size();
    if (len <= 10) return err(fmt::format("telegram of {} bytes is too short", len));
    ParsedTelegram t;
    take_identity(t, b, 2, 4, 8, 9);
    std::size_t p = 10;
    // Offset `last` must lie inside the telegram.
    auto reaches = [&](std::size_t last) { return last < len; };
    auto header_error = [&] { return err(fmt::format("telegram ends inside its header (CI at {})", p)); };

    bool transport = false;
    for (;;) {
        if (!reaches(p)) return header_error();
        t.ci_offset = p;
        const uint8_t ci = b[p];
        if (ci == 0x8C) {
            if (!reaches(p + 2)) return header_error();
            p += 3;
            continue;
        }
        if (ci == 0x8D) {
            if (!reaches(p + 6)) return header_error();
            const uint8_t enc = b[p + 6] >> 5;
            if (enc == 0) {
                p += 9;
                continue;
            }
            t.encrypted = true;
            if (enc == 1) {
                if (!reaches(p + 9)) return header_error();
                t.encryption = {Encryption::Kind::LinkLayer, 0, p};
            } else {
                t.problem = ReadProblem{ReadProblem::LinkEncryption, 0};
            }
            return t;
        }
        if (ci == 0x8E) {
            if (!reaches(p + 10)) return header_error();
            p += 11;
            continue;
        }
        if (ci == 0x8F) {
            t.problem = ReadProblem{ReadProblem::LinkFormat, 0x8F};
            return t;
        }
        if (ci == 0x90) {
            if (!reaches(p + 3)) return header_error();
            const std::size_t afl_len = b[p + 1];
            if (afl_len < 2) return header_error();
            const uint8_t fcl_high = b[p + 3];
            const bool mac_layout = (fcl_high & 0x2C) == 0x2C && (fcl_high & 0x12) == 0;
            if (mac_layout && afl_len >= 15) {
                if (!reaches(p + 16)) return header_error();
                if ((b[p + 4] & 0x0F) == 5) {
                    t.afl.present = true;
                    t.afl.mcl = b[p + 4];
                    for (std::size_t i = 0; i < 4; ++i) t.afl.mcr[i] = b[p + 5 + i];
                    for (std::size_t i = 0; i < 8; ++i) t.afl.mac[i] = b[p + 9 + i];
                }
            }
            p += 2 + afl_len;
            continue;
        }
        if (ci == 0x72 || ci == 0x73) {
            if (!reaches(p + 12)) return header_error();
            t.compact = ci == 0x73;
            take_identity(t, b, p + 5, p + 1, p + 7, p + 8);
            t.access_number = b[p + 9];
            t.config_offset = p + 11;
            t.payload_start = p + 13;
            t.has_header = true;
        } else if (ci == 0x7A || ci == 0x7B) {
            if (!reaches(p + 4)) return header_error();
            t.compact = ci == 0x7B;
            t.access_number = b[p + 1];
            t.config_offset = p + 3;
            t.payload_start = p + 5;
            t.has_header = true;
        } else if (ci == 0x78) {
            t.payload_start = p + 1;
        } else if (ci == 0x79) {
            t.compact = true;
            t.payload_start = p + 1;
        } else {
            t.problem = ReadProblem{ReadProblem::MessageFormat, ci};
            return t;
        }
        transport = true;
        break;
    }
    (void)transport;

    if (t.has_header) {
        const uint8_t mode = b[t.config_offset + 1] & 0x1F;
        const unsigned blocks = b[t.config_offset] >> 4;
        if (mode == 0) {
            // plain
        } else if (mode == 5) {
            if (blocks > 0) {
                t.encryption = {Encryption::Kind::Mode5, blocks, 0};
                t.encrypted = true;
            }
        } else if (mode == 7) {
            t.encrypted = true;
            const std::size_t cfe = t.config_offset + 2;
            if (!reaches(cfe)) return header_error();
            if ((b[cfe] & 0x30) == 0x10 && t.afl.present) {
                t.encryption = {Encryption::Kind::Mode7, blocks, 0};
                t.payload_start += 1;
            } else {
                t.problem = ReadProblem{ReadProblem::SecurityMode, 7};
            }
        } else {
            t.problem = ReadProblem{ReadProblem::SecurityMode, mode};
            t.encrypted = true;
        }
    }
    return t;
}

std::size_t ci_header_length(std::span<const uint8_t> payload) {
    if (payload.empty()) return 1;
    switch (payload[0]) {
        case 0x72:
        case 0x73: return 13;
        case 0x7A:
        case 0x7B: return 5;
        default: return 1;
    }
}

std::string wmbus_problem_text(const ReadProblem& p) {
    switch (p.kind) {
        case ReadProblem::ShortMessage:
            return "it sent a short message. Its readings appear after its next full message";
        case ReadProblem::SecurityMode:
            if (p.arg == 7) return "it uses a form of security mode 7 that is not supported yet";
            return fmt::format("it uses security mode {}, which is not supported yet", p.arg);
        case ReadProblem::LinkEncryption: return "it encrypts at the link layer in a way that is not supported yet";
        case ReadProblem::LinkFormat: return fmt::format("its link layer format {} is not supported yet", hex_byte(p.arg));
        case ReadProblem::MessageFormat:
            if (p.arg >= 0xA0 && p.arg <= 0xB7)
                return fmt::format("it uses the manufacturer's own message format ({})", hex_byte(p.arg));
            return fmt::format("its message format {} is not supported yet", hex_byte(p.arg));
        case ReadProblem::EncryptedLength: return "its message says it holds more encrypted data than it carries";
        case ReadProblem::Key: return wmbus_lock_text(p).value_or("");
        default: return "";
    }
}

std::optional<std::string> wmbus_cannot_read_text(const std::optional<ReadProblem>& p) {
    if (!p || p->kind > ReadProblem::EncryptedLength) return std::nullopt;
    return "Cannot be read yet: " + wmbus_problem_text(*p);
}

std::optional<std::string> wmbus_lock_text(const std::optional<ReadProblem>& p) {
    if (!p || p->kind != ReadProblem::Key) return std::nullopt;
    switch (p->arg) {
        case ReadProblem::KeyNeeded: return "keyNeeded";
        case ReadProblem::BadKey: return "badKey";
        case ReadProblem::WrongKey: return "wrongKey";
        default: return std::nullopt;
    }
}

}  // namespace tavik::wmbus

#include "mbus/records.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace tavik::mbus {

namespace {

constexpr std::size_t kMaxExtensions = 10;  // DIFEs and VIFEs per record

constexpr std::array<std::string_view, 41> kUnitNames = {
    "W",  "W (reactive)", "W (apparent)", "J",     "Kg",   "t",     "m",    "ft",   "°C",
    "°K", "Bar",          "HCA",          "Reserved", "-", "s",     "min",  "h",    "day",
    "week", "month",      "year",         "revolution", "increment", "InputPulseOnChannel0",
    "OutputPulseOnChannel0", "InputPulseOnChannel1", "OutputPulseOnChannel1", "l", "V", "A", "$ (local)",
    "Symbol", "BitTime",  "dBmW",         "%",     "°",    "Hz",    "HCAUnit", "°F", "UsGal", "cal",
};

struct VifInfo {
    Quantity quantity = Quantity::Other;
    std::vector<UnitPower> units;
    int exponent = 0;
};

Unit time_unit(uint8_t nn) {
    constexpr Unit units[] = {Unit::S, Unit::Min, Unit::H, Unit::Day};
    return units[nn & 3];
}

VifInfo primary_vif(uint8_t v) {
    const int n3 = v & 7, n2 = v & 3;
    if (v <= 0x07) return {Quantity::Energy, {{Unit::W, 1}, {Unit::H, 1}}, n3 - 3};
    if (v <= 0x0F) return {Quantity::Energy, {{Unit::J, 1}}, n3};
    if (v <= 0x17) return {Quantity::Volume, {{Unit::M, 3}}, n3 - 6};
    if (v <= 0x1F) return {Quantity::Mass, {{Unit::Kg, 1}}, n3 - 3};
    if (v <= 0x23) return {Quantity::OnTime, {{time_unit(v), 1}}, 0};
    if (v <= 0x27) return {Quantity::OperatingTime, {{time_unit(v), 1}}, 0};
    if (v <= 0x2F) return {Quantity::Power, {{Unit::W, 1}}, n3 - 3};
    if (v <= 0x37) return {Quantity::Power, {{Unit::J, 1}, {Unit::H, -1}}, n3};
    if (v <= 0x3F) return {Quantity::VolumeFlow, {{Unit::M, 3}, {Unit::H, -1}}, n3 - 6};
    if (v <= 0x47) return {Quantity::VolumeFlow, {{Unit::M, 3}, {Unit::Min, -1}}, n3 - 7};
    if (v <= 0x4F) return {Quantity::VolumeFlow, {{Unit::M, 3}, {Unit::S, -1}}, n3 - 9};
    if (v <= 0x57) return {Quantity::MassFlow, {{Unit::Kg, 1}, {Unit::H, -1}}, n3 - 3};
    if (v <= 0x5B) return {Quantity::FlowTemp, {{Unit::DegC, 1}}, n2 - 3};
    if (v <= 0x5F) return {Quantity::ReturnTemp, {{Unit::DegC, 1}}, n2 - 3};
    if (v <= 0x63) return {Quantity::TempDiff, {{Unit::DegK, 1}}, n2 - 3};
    if (v <= 0x67) return {Quantity::ExternalTemp, {{Unit::DegC, 1}}, n2 - 3};
    if (v <= 0x6B) return {Quantity::Pressure, {{Unit::Bar, 1}}, n2 - 3};
    if (v == 0x6C) return {Quantity::Date, {}, 0};
    if (v == 0x6D) return {Quantity::DateTime, {}, 0};
    if (v == 0x6E) return {Quantity::Hca, {{Unit::Hca, 1}}, 0};
    if (v == 0x6F) return {Quantity::Other, {{Unit::Reserved, 1}}, 0};
    if (v <= 0x73) return {Quantity::AveragingDuration, {{time_unit(v), 1}}, 0};
    if (v <= 0x77) return {Quantity::ActualityDuration, {{time_unit(v), 1}}, 0};
    if (v == 0x78) return {Quantity::FabricationNo, {}, 0};
    if (v == 0x79) return {Quantity::EnhancedId, {}, 0};
    if (v == 0x7A) return {Quantity::BusAddress, {}, 0};
    return {Quantity::Other, {}, 0};
}

// The second table (VIF 0xFD): only what the controller names, the rest raw.
VifInfo extension_fd(uint8_t v) {
    if (v == 0x17) return {Quantity::ErrorFlags, {}, 0};
    if (v >= 0x40 && v <= 0x4F) return {Quantity::Voltage, {{Unit::V, 1}}, (v & 0x0F) - 9};
    if (v >= 0x50 && v <= 0x5F) return {Quantity::Current, {{Unit::A, 1}}, (v & 0x0F) - 12};
    return {Quantity::Other, {}, 0};
}

// The first table (VIF 0xFB): the larger units of the named quantities.
VifInfo extension_fb(uint8_t v) {
    const int n1 = v & 1, n2 = v & 3;
    if (v <= 0x01) return {Quantity::Energy, {{Unit::W, 1}, {Unit::H, 1}}, n1 + 5};  // 10^(n-1) MWh
    if (v == 0x08 || v == 0x09) return {Quantity::Energy, {{Unit::J, 1}}, n1 + 8};  // 10^(n-1) GJ
    if (v == 0x10 || v == 0x11) return {Quantity::Volume, {{Unit::M, 3}}, n1 + 2};
    if (v == 0x18 || v == 0x19) return {Quantity::Mass, {{Unit::T, 1}}, n1 + 2};
    if (v == 0x28 || v == 0x29) return {Quantity::Power, {{Unit::W, 1}}, n1 + 5};  // 10^(n-1) MW
    if (v >= 0x2C && v <= 0x2F) return {Quantity::Frequency, {{Unit::Hz, 1}}, n2 - 3};
    if (v == 0x30 || v == 0x31) return {Quantity::Power, {{Unit::J, 1}, {Unit::H, -1}}, n1 + 8};
    if (v >= 0x58 && v <= 0x5B) return {Quantity::FlowTemp, {{Unit::DegF, 1}}, n2 - 3};
    if (v >= 0x5C && v <= 0x5F) return {Quantity::ReturnTemp, {{Unit::DegF, 1}}, n2 - 3};
    if (v >= 0x60 && v <= 0x63) return {Quantity::TempDiff, {{Unit::DegF, 1}}, n2 - 3};
    if (v >= 0x64 && v <= 0x67) return {Quantity::ExternalTemp, {{Unit::DegF, 1}}, n2 - 3};
    return {Quantity::Other, {}, 0};
}

std::string truncated(std::size_t at) { return fmt::format("record at offset {} is truncated", at); }

int64_t little_endian_signed(std::span<const uint8_t> b) {
    uint64_t u = 0;
    for (std::size_t i = b.size(); i-- > 0;) u = (u << 8) | b[i];
    const unsigned bits = static_cast<unsigned>(b.size() * 8);
    if (bits > 0 && bits < 64 && (u >> (bits - 1)) & 1) u |= ~uint64_t{0} << bits;
    return static_cast<int64_t>(u);
}

// BCD, least significant byte first; a top nibble F marks a negative number.
bool bcd_value(std::span<const uint8_t> b, bool negative, int64_t& out) {
    int64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) {
        uint8_t hi = b[i] >> 4;
        const uint8_t lo = b[i] & 0x0F;
        if (i == b.size() - 1 && hi == 0x0F) {
            negative = true;
            hi = 0;
        }
        if (hi > 9 || lo > 9) return false;
        v = v * 100 + hi * 10 + lo;
    }
    out = negative ? -v : v;
    return true;
}

std::optional<uint8_t> present(uint8_t v, uint8_t none) {
    if (v == none) return std::nullopt;
    return v;
}

void date_g(uint8_t b0, uint8_t b1, DateParts& d) {
    d.day = present(b0 & 0x1F, 0);
    d.month = present(b1 & 0x0F, 0);
    const auto year = static_cast<uint8_t>(((b0 & 0xE0) >> 5) | ((b1 & 0xF0) >> 1));
    if (year != 0x7F) d.year = year;
}

DataValue date_value(Quantity q, std::span<const uint8_t> data) {
    DataValue v;
    if (q == Quantity::Date && data.size() == 2) {
        v.kind = DataValue::Kind::Date;
        date_g(data[0], data[1], v.date);
    } else if (q == Quantity::DateTime && data.size() == 4) {
        v.kind = DataValue::Kind::DateTime;
        v.date.minute = present(data[0] & 0x3F, 0x3F);
        v.date.hour = present(data[1] & 0x1F, 0x1F);
        date_g(data[2], data[3], v.date);
    } else if (q == Quantity::DateTime && data.size() == 6) {
        v.kind = DataValue::Kind::DateTimeSeconds;
        v.date.second = present(data[0] & 0x3F, 0x3F);
        v.date.minute = present(data[1] & 0x3F, 0x3F);
        v.date.hour = present(data[2] & 0x1F, 0x1F);
        date_g(data[3], data[4], v.date);
    } else if (q == Quantity::DateTime && data.size() == 3) {
        v.kind = DataValue::Kind::TimeOfDay;
        v.date.second = present(data[0] & 0x3F, 0x3F);
        v.date.minute = present(data[1] & 0x3F, 0x3F);
        v.date.hour = present(data[2] & 0x1F, 0x1F);
    }
    return v;
}

DataValue bytes_value(std::span<const uint8_t> data) {
    DataValue v;
    v.kind = DataValue::Kind::Bytes;
    v.text.assign(data.begin(), data.end());
    return v;
}

}  // namespace

std::string_view mbus_unit_name(Unit unit) { return kUnitNames[static_cast<std::size_t>(unit)]; }

Result<std::string> mbus_manufacturer_text(uint16_t code) {
    std::string out(3, ' ');
    for (int i = 0; i < 3; ++i) {
        const int letter = (code >> (10 - 5 * i)) & 0x1F;
        if (letter < 1 || letter > 26 || (code & 0x8000))
            return err(fmt::format("invalid manufacturer code 0x{:04X}", code));
        out[static_cast<std::size_t>(i)] = static_cast<char>('@' + letter);
    }
    return out;
}

Result<std::string> mbus_id_text(const uint8_t (&id)[4]) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        const uint8_t hi = id[i] >> 4, lo = id[i] & 0x0F;
        if (hi > 9 || lo > 9)
            return err(fmt::format("identification number is not BCD: {:02X}{:02X}{:02X}{:02X}", id[3], id[2],
                                   id[1], id[0]));
        out += static_cast<char>('0' + hi);
        out += static_cast<char>('0' + lo);
    }
    return out;
}

Result<AppHeader> mbus_parse_app_header(std::span<const uint8_t> p) {
    if (p.empty()) return err("empty payload");
    AppHeader h;
    h.ci = p[0];
    switch (h.ci) {
        case 0x72:
        case 0x76: {
            if (p.size() < 13) return err(fmt::format("long header needs 12 bytes, {} present", p.size() - 1));
            h.header = HeaderKind::Long;
            for (int i = 0; i < 4; ++i) h.id[i] = h.ci == 0x72 ? p[1 + i] : p[4 - i];
            h.manufacturer = static_cast<uint16_t>(p[5] | (p[6] << 8));
            h.version = p[7];
            h.medium = p[8];
            h.access = p[9];
            h.status = p[10];
            h.config = static_cast<uint16_t>(p[11] | (p[12] << 8));
            h.carries_records = true;
            h.data_offset = 13;
            break;
        }
        case 0x7A: {
            if (p.size() < 5) return err(fmt::format("short header needs 4 bytes, {} present", p.size() - 1));
            h.header = HeaderKind::Short;
            h.access = p[1];
            h.status = p[2];
            h.config = static_cast<uint16_t>(p[3] | (p[4] << 8));
            h.carries_records = true;
            h.data_offset = 5;
            break;
        }
        case 0x78:
            h.carries_records = true;
            h.data_offset = 1;
            break;
        case 0x50:  // application reset or select
        case 0x51:  // data send
        case 0x52:  // selection of device
        case 0x53:
        case 0x70:  // application error
        case 0x71:  // alarm
            h.data_offset = 1;
            break;
        default:
            return err(fmt::format("unsupported CI field 0x{:02X}", h.ci));
    }
    return h;
}

namespace {

// The steps of one record, in the order they sit on the wire. Each reads from
// `i` on, moves it past what it took and names the record's `start` in its
// errors.

// The data information block: DIF and its DIFEs.
Status parse_dib(std::span<const uint8_t> area, std::size_t start, std::size_t& i, DataRecord& r) {
    if (i >= area.size()) return err(truncated(start));

    const uint8_t dif = area[i++];
    r.function = (dif >> 4) & 0x03;
    r.storage = (dif >> 6) & 0x01;
    bool ext = dif & 0x80;
    for (std::size_t k = 0; ext; ++k) {
        if (k >= kMaxExtensions) return err(fmt::format("record at offset {} has more than 10 DIFEs", start));
        if (i >= area.size()) return err(truncated(start));
        const uint8_t dife = area[i++];
        r.storage |= uint64_t{dife & 0x0Fu} << (1 + 4 * k);
        r.tariff |= uint32_t{(dife >> 4) & 0x03u} << (2 * k);
        r.subunit |= uint32_t{(dife >> 6) & 0x01u} << k;
        ext = dife & 0x80;
    }
    r.dib = area.subspan(start, i - start);
    return {};
}

// The value information block: VIF, its extension table or plain text, and the
// VIFEs that correct the exponent.
Status parse_vib(std::span<const uint8_t> area, std::size_t start, std::size_t& i, DataRecord& r) {
    const std::size_t vib_start = i;
    if (i >= area.size()) return err(truncated(start));
    r.has_vib = true;
    const uint8_t vif = area[i++];
    const uint8_t code = vif & 0x7F;
    VifInfo info;
    bool vife_follow = vif & 0x80;
    if (code == 0x7B || code == 0x7D) {
        if (!vife_follow) return err(fmt::format("record at offset {} lacks its extended VIF", start));
        if (i >= area.size()) return err(truncated(start));
        const uint8_t v2 = area[i++];
        info = code == 0x7B ? extension_fb(v2 & 0x7F) : extension_fd(v2 & 0x7F);
        vife_follow = v2 & 0x80;
    } else if (code == 0x7C) {
        if (i >= area.size()) return err(truncated(start));
        const std::size_t len = area[i++];
        if (area.size() - i < len) return err(truncated(start));
        i += len;
        info.quantity = Quantity::PlainText;
    } else if (code == 0x7E) {
        info.quantity = Quantity::AnyVif;
    } else if (code == 0x7F) {
        info.quantity = Quantity::ManufacturerSpecific;
    } else {
        info = primary_vif(code);
    }
    bool manufacturer_vife = false;
    for (std::size_t k = 0; vife_follow; ++k) {
        if (k >= kMaxExtensions) return err(fmt::format("record at offset {} has more than 10 VIFEs", start));
        if (i >= area.size()) return err(truncated(start));
        const uint8_t vife = area[i++];
        vife_follow = vife & 0x80;
        if (manufacturer_vife) continue;  // the rest belongs to the manufacturer
        const uint8_t c = vife & 0x7F;
        if (c >= 0x70 && c <= 0x77) info.exponent += (c & 7) - 6;  // multiplicative correction
        else if (c == 0x7D) info.exponent += 3;
        else if (c == 0x7F) manufacturer_vife = true;
    }
    r.vib = area.subspan(vib_start, i - vib_start);
    r.quantity = info.quantity;
    r.units = std::move(info.units);
    r.exponent = info.exponent;
    return {};
}

// The data field: its length from the DIF's coding, or from the LVAR byte
// (left in `lvar`) for variable length.
Status read_data_field(std::span<const uint8_t> area, std::size_t start, uint8_t field, std::size_t& i,
                       std::span<const uint8_t>& data, uint8_t& lvar) {
    static constexpr uint8_t kFixedLength[16] = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, 0, 6, 0};
    std::size_t len = kFixedLength[field];
    if (field == 0x0D) {
        if (i >= area.size()) return err(truncated(start));
        lvar = area[i++];
        if (lvar <= 0xBF) len = lvar;
        else if (lvar <= 0xC9) len = lvar - 0xC0u;
        else if (lvar >= 0xD0 && lvar <= 0xD9) len = lvar - 0xD0u;
        else if (lvar >= 0xE0 && lvar <= 0xEF) len = lvar - 0xE0u;
        else if (lvar >= 0xF0 && lvar <= 0xF4) len = 4u * (lvar - 0xECu);
        else if (lvar == 0xF5) len = 48;
        else if (lvar == 0xF6) len = 64;
        else return err(fmt::format("record at offset {} has the reserved length byte 0x{:02X}", start, lvar));
    } else if (field == 0x0F) {
        return err(fmt::format("record at offset {} starts with a special function", start));
    }
    if (area.size() - i < len) return err(truncated(start));
    data = area.subspan(i, len);
    i += len;
    return {};
}

// The value the data field holds under its coding; what no coding fits stays bytes.
DataValue decode_value(uint8_t field, uint8_t lvar, Quantity quantity, std::span<const uint8_t> data) {
    const std::size_t len = data.size();
    DataValue v;
    switch (field) {
        case 0x00:
        case 0x08:
            break;
        case 0x05: {
            float f;
            uint32_t u = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
            std::memcpy(&f, &u, sizeof f);
            v.kind = DataValue::Kind::Real;
            v.real = f;
            break;
        }
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0E:
            if (bcd_value(data, false, v.integer)) v.kind = DataValue::Kind::Integer;
            else v = bytes_value(data);
            break;
        case 0x0D:
            if (lvar <= 0xBF) {
                v.kind = DataValue::Kind::Text;
                v.text.assign(data.rbegin(), data.rend());
            } else if (lvar <= 0xD9) {
                if (bcd_value(data, lvar >= 0xD0, v.integer)) v.kind = DataValue::Kind::Integer;
                else v = bytes_value(data);
            } else if (lvar <= 0xEF && len <= 8) {
                v.kind = DataValue::Kind::Integer;
                v.integer = little_endian_signed(data);
            } else {
                v = bytes_value(data);
            }
            break;
        default: {  // binary integers, or dates and times by their quantity
            DataValue d = date_value(quantity, data);
            if (d.kind != DataValue::Kind::None) {
                v = std::move(d);
            } else {
                v.kind = DataValue::Kind::Integer;
                v.integer = little_endian_signed(data);
            }
            break;
        }
    }
    return v;
}

}  // namespace

Result<DataRecord> mbus_parse_record(std::span<const uint8_t> area, std::size_t& pos) {
    const std::size_t start = pos;
    std::size_t i = pos;
    DataRecord r;
    if (auto dib = parse_dib(area, start, i, r); !dib) return err(dib.error());
    if (auto vib = parse_vib(area, start, i, r); !vib) return err(vib.error());
    const uint8_t field = area[start] & 0x0F;
    uint8_t lvar = 0;
    if (auto data = read_data_field(area, start, field, i, r.data, lvar); !data) return err(data.error());
    r.value = decode_value(field, lvar, r.quantity, r.data);
    pos = i;
    return r;
}

}  // namespace tavik::mbus

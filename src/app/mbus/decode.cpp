#include "mbus/decode.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"
#include "mbus/medium.hpp"
#include "mbus/records.hpp"

namespace tavik::mbus {

namespace {

using nlohmann::json;

const char* base_key(Quantity q) {
    switch (q) {
        case Quantity::Energy: return "energy";
        case Quantity::Volume: return "volume";
        case Quantity::OnTime: return "onTime";
        case Quantity::OperatingTime: return "operatingTime";
        case Quantity::Power: return "power";
        case Quantity::VolumeFlow: return "volumeFlow";
        case Quantity::FlowTemp: return "flowTemp";
        case Quantity::ReturnTemp: return "returnTemp";
        case Quantity::TempDiff: return "tempDiff";
        case Quantity::ExternalTemp: return "externalTemp";
        case Quantity::Pressure: return "pressure";
        case Quantity::Date: return "date";
        case Quantity::DateTime: return "dateTime";
        case Quantity::Hca: return "hca";
        case Quantity::FabricationNo: return "fabricationNo";
        case Quantity::ErrorFlags: return "errorFlags";
        case Quantity::Voltage: return "voltage";
        case Quantity::Current: return "current";
        case Quantity::Frequency: return "frequency";
        default: return nullptr;
    }
}

bool single(const std::vector<UnitPower>& u, Unit unit) {
    return u.size() == 1 && u[0].unit == unit && u[0].power == 1;
}

// The unit text and the power of ten that scales the value.
std::pair<std::string, int> unit_and_exponent(const std::vector<UnitPower>& u, int e) {
    if (u.empty()) return {"", e};
    if (single(u, Unit::W)) return e <= 2 ? std::pair<std::string, int>{"W", e} : std::pair<std::string, int>{"kW", e - 3};
    if (u.size() == 2 && u[0].unit == Unit::W && u[0].power == 1 && u[1].unit == Unit::H && u[1].power == 1) {
        if (e <= 2) return {"Wh", e};
        if (e <= 5) return {"kWh", e - 3};
        return {"MWh", e - 6};
    }
    if (u.size() == 1 && u[0].unit == Unit::M && u[0].power == 3) return {"m3", e};
    if (u.size() == 2 && u[0].unit == Unit::M && u[0].power == 3 && u[1].unit == Unit::H && u[1].power == -1)
        return {"m3/h", e};
    if (single(u, Unit::DegC)) return {"C", e};
    if (single(u, Unit::DegK)) return {"K", e};
    if (single(u, Unit::Bar)) return {"bar", e};
    if (single(u, Unit::H)) return {"h", e};
    if (single(u, Unit::V)) return {"V", e};
    if (single(u, Unit::A)) return {"A", e};
    if (single(u, Unit::Hz)) return {"Hz", e};
    return {std::string(mbus_unit_name(u[0].unit)), e};
}

std::string two(unsigned v) { return fmt::format("{:02}", v); }

std::optional<std::string> date_text(const DateParts& d) {
    if (!d.day || !d.month || !d.year || *d.month < 1 || *d.month > 12) return std::nullopt;
    return fmt::format("{:04}-{}-{}", 2000 + *d.year, two(*d.month), two(*d.day));
}

std::optional<std::string> date_time_text(const DateParts& d) {
    auto date = date_text(d);
    if (!date || !d.hour || !d.minute) return std::nullopt;
    return fmt::format("{}T{}:{}", *date, two(*d.hour), two(*d.minute));
}

std::string text_value(const std::string& bytes) {
    if (tavik::utf8_valid(bytes)) return bytes;
    std::string out;  // ISO 8859-1
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json rendered_value(const DataValue& v, int exponent) {
    const double factor = std::pow(10.0, exponent);
    switch (v.kind) {
        case DataValue::Kind::None: return nullptr;
        case DataValue::Kind::Integer: return number_or_null(static_cast<double>(v.integer) * factor);
        case DataValue::Kind::Real: return number_or_null(v.real * factor);
        case DataValue::Kind::Date: return date_text(v.date).value_or("invalid");
        case DataValue::Kind::DateTime: return date_time_text(v.date).value_or("invalid");
        case DataValue::Kind::DateTimeSeconds: {
            auto t = date_time_text(v.date);
            if (!t) return "invalid";
            if (!v.date.second) return *t;
            return fmt::format("{}:{}", *t, two(*v.date.second));
        }
        case DataValue::Kind::TimeOfDay:
            if (!v.date.hour || !v.date.minute || !v.date.second) return "invalid";
            return fmt::format("{}:{}:{}", two(*v.date.hour), two(*v.date.minute), two(*v.date.second));
        case DataValue::Kind::Text: return text_value(v.text);
        case DataValue::Kind::Bytes: return hex_encode(v.text);
    }
    return nullptr;
}

json raw_value(const DataRecord& r) {
    switch (r.value.kind) {
        case DataValue::Kind::Integer: return r.value.integer;
        case DataValue::Kind::Real:
            return std::isfinite(r.value.real) ? json(r.value.real) : json(nullptr);
        default: return hex_encode(r.data);
    }
}

}  // namespace

Result<MbusPage> mbus_decode_records(std::span<const uint8_t> payload,
                                     const std::optional<MbusLinkIdentity>& link_identity) {
    auto header = mbus_parse_app_header(payload);
    if (!header) return err("application layer: " + header.error());
    const AppHeader& h = *header;

    MbusPage page;
    if (h.ci == 0x50 || (!link_identity && h.header != HeaderKind::Long))
        return err("response has no long transport header");
    if (link_identity) {
        page.serial = link_identity->serial;
        page.manufacturer = link_identity->manufacturer;
        page.version = link_identity->version;
        page.medium_code = link_identity->medium;
    } else {
        auto serial = mbus_id_text(h.id);
        if (!serial) return err("application layer: " + serial.error());
        page.serial = std::move(*serial);
        auto man = mbus_manufacturer_text(h.manufacturer);
        if (!man) return err("manufacturer: " + man.error());
        page.manufacturer = std::move(*man);
        page.version = h.version;
        page.medium_code = h.medium;
    }
    page.medium = mbus_medium_name(page.medium_code);

    const bool encrypted = h.header != HeaderKind::None && ((h.config >> 8) & 0x1F) != 0;
    if (!h.carries_records || encrypted) return err("response carries no data records");

    const auto area = payload.subspan(h.data_offset);
    std::size_t pos = 0;
    while (pos < area.size()) {
        const uint8_t b = area[pos];
        if ((b & 0x0F) == 0x0F) {
            if (b == 0x0F || b == 0x1F) {
                page.more_records_follow = b == 0x1F;
                break;  // manufacturer data to the end
            }
            ++pos;  // idle filler and the other special functions
            continue;
        }
        auto rec = mbus_parse_record(area, pos);
        if (!rec) return err("data record: " + rec.error());
        if (!rec->has_vib) continue;
        if (const char* key = base_key(rec->quantity)) {
            auto [unit, e] = unit_and_exponent(rec->units, rec->exponent);
            json v = json::object();
            v["value"] = rendered_value(rec->value, e);
            if (!unit.empty()) v["unit"] = unit;
            static constexpr const char* kFunctions[] = {nullptr, "max", "min", "error"};
            if (rec->function) v["function"] = kFunctions[rec->function];
            if (rec->tariff) v["tariff"] = rec->tariff;
            if (rec->storage) v["storage"] = rec->storage;
            if (rec->subunit) v["subunit"] = rec->subunit;
            page.values.push_back({key, rec->function, rec->tariff, rec->storage, rec->subunit, std::move(v)});
        } else {
            page.raw.emplace_back(hex_encode(rec->dib) + "-" + hex_encode(rec->vib), raw_value(*rec));
        }
    }
    return page;
}

// Keys of repeated records are numbered: energy, energy2, energy3. A key that
// ends in a digit (a tariff, storage or subunit number, or any raw key, which
// is hexadecimal) takes "_" before its count, so energyS1 twice gives
// energyS1_2 and can never meet the key of storage 12.
namespace {
std::string numbered(const std::string& key, std::size_t n, bool always_separate) {
    if (n < 2) return key;
    const bool separate = always_separate || (!key.empty() && key.back() >= '0' && key.back() <= '9');
    return fmt::format("{}{}{}", key, separate ? "_" : "", n);
}
}  // namespace

MbusReading mbus_merge_pages(const std::vector<MbusPage>& pages) {
    MbusReading r;
    const MbusPage& first = pages.front();
    r.serial = first.serial;
    r.manufacturer = first.manufacturer;
    r.medium = first.medium;
    r.version = first.version;
    r.medium_code = first.medium_code;
    r.more_records_follow = pages.back().more_records_follow;

    std::map<std::string, std::size_t> seen_values, seen_raw;
    for (const auto& page : pages) {
        for (const auto& e : page.values) {
            std::string key = e.base_key;
            static constexpr const char* kSuffix[] = {"", "Max", "Min", "Err"};
            key += kSuffix[e.function & 3];
            if (e.tariff) key += fmt::format("T{}", e.tariff);
            if (e.storage) key += fmt::format("S{}", e.storage);
            if (e.subunit) key += fmt::format("U{}", e.subunit);
            const std::size_t n = ++seen_values[key];
            r.values[numbered(key, n, false)] = e.value;
        }
        for (const auto& [key, value] : page.raw) {
            const std::size_t n = ++seen_raw[key];
            r.raw[numbered(key, n, true)] = value;
        }
    }
    return r;
}

Result<MbusReading> mbus_decode_single(std::span<const uint8_t> payload) {
    auto page = mbus_decode_records(payload);
    if (!page) return err(page.error());
    return mbus_merge_pages({std::move(*page)});
}

Result<std::vector<MbusPage>> mbus_decode_pages(const std::vector<std::vector<uint8_t>>& pages) {
    std::vector<MbusPage> out;
    out.reserve(pages.size());
    for (const auto& p : pages) {
        auto page = mbus_decode_records(p);
        if (!page) return err(page.error());
        out.push_back(std::move(*page));
    }
    return out;
}

}  // namespace tavik::mbus

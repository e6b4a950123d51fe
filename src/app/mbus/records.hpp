#pragma once
// EN 13757-3 application layer parser: the CI field and its transport header,
// and data records (DIF/DIFE, VIF/VIFE, the data field codings). Pure: bytes in,
// records out; every length is checked against the payload before it is read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavik::mbus {

// What a record measures: the first quantity of its value information.
enum class Quantity : uint8_t {
    None,
    Energy,
    Volume,
    Mass,
    OnTime,
    OperatingTime,
    Power,
    VolumeFlow,
    MassFlow,
    FlowTemp,
    ReturnTemp,
    TempDiff,
    ExternalTemp,
    Pressure,
    Date,
    DateTime,
    Hca,
    AveragingDuration,
    ActualityDuration,
    FabricationNo,
    EnhancedId,
    BusAddress,
    ErrorFlags,
    Voltage,
    Current,
    Frequency,
    PlainText,
    ManufacturerSpecific,
    AnyVif,
    Other,
};

enum class Unit : uint8_t {
    W, WReactive, WApparent, J, Kg, T, M, Ft, DegC, DegK, Bar, Hca, Reserved, Dash, S, Min, H, Day, Week, Month,
    Year, Revolution, Increment, InputPulse0, OutputPulse0, InputPulse1, OutputPulse1, L, V, A, LocalCurrency,
    Symbol, BitTime, DBmW, Percent, Degree, Hz, HcaUnit, DegF, UsGal, Cal,
};
// The parser's unit names: "W", "°C", "m", ...
std::string_view mbus_unit_name(Unit unit);

struct UnitPower {
    Unit unit;
    int8_t power;
};

// Fields of a date or time coding; absent when the meter sent the "none" pattern.
struct DateParts {
    std::optional<uint8_t> second, minute, hour, day, month;
    std::optional<uint16_t> year;  // two-digit year (0-99 and up), not yet 2000-based
};

struct DataValue {
    enum class Kind : uint8_t {
        None,            // no data
        Integer,         // binary integer or BCD
        Real,            // 32-bit real
        Date,            // type G
        DateTime,        // type F
        DateTimeSeconds, // type I
        TimeOfDay,       // type J
        Text,            // variable length text, bytes already in reading order
        Bytes,           // anything else
    };
    Kind kind = Kind::None;
    int64_t integer = 0;
    double real = 0;
    DateParts date;
    std::string text;
};

struct DataRecord {
    uint8_t function = 0;  // 0 instantaneous, 1 max, 2 min, 3 error
    uint64_t storage = 0;
    uint32_t tariff = 0;
    uint32_t subunit = 0;
    bool has_vib = false;
    Quantity quantity = Quantity::None;
    std::vector<UnitPower> units;
    int exponent = 0;
    DataValue value;
    std::span<const uint8_t> dib;   // DIF and DIFEs
    std::span<const uint8_t> vib;   // VIF, plain text and VIFEs
    std::span<const uint8_t> data;  // the data field as received
};

enum class HeaderKind : uint8_t { None, Short, Long };

struct AppHeader {
    uint8_t ci = 0;
    HeaderKind header = HeaderKind::None;
    uint8_t id[4] = {};  // identification number, least significant byte first
    uint16_t manufacturer = 0;
    uint8_t version = 0;
    uint8_t medium = 0;
    uint8_t access = 0;
    uint8_t status = 0;
    uint16_t config = 0;
    bool carries_records = false;  // a response whose data area holds data records
    std::size_t data_offset = 0;   // first byte of the data area
};

// The CI field and its header. Refuses an empty payload, an unknown CI field
// and a header cut short.
Result<AppHeader> mbus_parse_app_header(std::span<const uint8_t> payload);

// The three letters of a manufacturer code, or a refusal.
Result<std::string> mbus_manufacturer_text(uint16_t code);
// The identification number as 8 decimal digits, or a refusal when a nibble is not BCD.
Result<std::string> mbus_id_text(const uint8_t (&id)[4]);

// Reads the data record that starts at area[pos] (not a special function
// byte) and moves pos past it.
Result<DataRecord> mbus_parse_record(std::span<const uint8_t> area, std::size_t& pos);

}  // namespace tavik::mbus

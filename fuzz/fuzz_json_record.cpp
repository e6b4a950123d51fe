// The settings record reader, from JSON text and from a model value: records
// with every kind of field, an enumeration, a list of records, a tagged variant
// and lenient members. Text that reads as a record must read the same from its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/utf8.hpp"
#include "json/record.hpp"

namespace fz {
namespace json = tavik::json;

enum class Mode { Off, Auto, Manual };
constexpr auto json_enum(const Mode*) { return json::enumeration("off", "auto", "manual"); }

struct Item {
    std::uint64_t id = 0;
    std::string name;
    std::int16_t offset = 0;
    std::optional<float> scale;
};
constexpr auto json_record(const Item*) {
    return json::record("Item", json::field<&Item::id>("id"), json::field<&Item::name>("name"),
                        json::field<&Item::offset>("offset", json::kDefault), json::field<&Item::scale>("scale"));
}

struct Copy {
    std::string from;
    std::string to;
};
constexpr auto json_record(const Copy*) {
    return json::record("Copy", json::field<&Copy::from>("from"), json::field<&Copy::to>("to"));
}
struct Blink {
    std::uint32_t period = 0;
};
constexpr auto json_record(const Blink*) { return json::record("Blink", json::field<&Blink::period>("period")); }
struct Script {
    std::string source;
    json::Value settings = json::Value::object();
};
constexpr auto json_record(const Script*) {
    return json::record("Script", json::field<&Script::source>("source"),
                        json::field<&Script::settings>("settings", json::kDefault));
}
struct Action : std::variant<Copy, Blink, Script> {
    using variant::variant;
};
constexpr auto json_tagged(const Action*) {
    return json::tagged<Action>("Action", "type", {{"copy", "Copy"}, {"blink", "Blink"}, {"script", "Script"}});
}

inline const char* nonzero(const std::uint32_t& v) { return v ? nullptr : "a non-zero interval"; }
inline const char* small(const std::uint16_t& v) { return v < 1000 ? nullptr : "less than 1000"; }

// Settings edited in a model: wrong members keep defaults, bad elements are left out.
struct Knob {
    std::uint16_t low = 7;
    std::string label;
    std::optional<Mode> mode;
    Item item;
};
constexpr auto json_record(const Knob*) {
    return json::record("Knob", json::field<&Knob::low, small>("low", json::kLenient),
                        json::field<&Knob::label>("label", json::kLenient),
                        json::field<&Knob::mode>("mode", json::kLenient),
                        json::field<&Knob::item>("item", json::kLenient));
}

struct Settings {
    bool enabled = true;
    std::uint32_t interval = 0;
    Mode mode = Mode::Off;
    std::optional<double> gain;
    std::optional<Mode> fallback;
    std::vector<Item> items;
    std::vector<std::string> tags;
    std::optional<Action> action;
    Knob knob;
    std::vector<Item> loose;
    std::map<std::string, Knob> knobs;
};
constexpr auto json_record(const Settings*) {
    return json::record("Settings", json::field<&Settings::enabled>("enabled", json::kNullDefault),
                        json::field<&Settings::interval, nonzero>("interval"),
                        json::field<&Settings::mode>("mode", json::kDefault), json::field<&Settings::gain>("gain"),
                        json::field<&Settings::fallback>("fallback", json::kOmitNone),
                        json::field<&Settings::items>("items", json::kDefault),
                        json::field<&Settings::tags>("tags", json::kDefault),
                        json::field<&Settings::action>("action"),
                        json::field<&Settings::knob>("knob", json::kLenient),
                        json::field<&Settings::loose>("loose", json::kLenient | json::kSkipInvalid),
                        json::field<&Settings::knobs>("knobs", json::kDefault | json::kSkipInvalid));
}
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace json = tavik::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto from_text = json::from_text<fz::Settings>(text);
    auto value = json::parse(text);
    if (!value) {
        // A record is never read from text that is not JSON. (Bytes that are not
        // UTF-8 inside a skipped member are the file reader's to refuse, and a
        // skipped number is not converted, so its range is never looked at.)
        if (from_text && tavik::utf8_valid(text) && !value.error().starts_with("number out of range")) std::abort();
        return 0;
    }
    auto from_value = json::from_value<fz::Settings>(*value);
    // The value keeps only the last of duplicate members, so it may read where
    // the text is refused; never the other way round.
    if (from_text.ok() && !from_value.ok()) std::abort();
    if (from_text) {
        // The writer's output reads back as the same record.
        const std::string written = json::to_compact(json::to_json(*from_text));
        auto again = json::from_text<fz::Settings>(written);
        if (!again || json::to_compact(json::to_json(*again)) != written) std::abort();
    }
    return 0;
}

/*
 * Pins down how declared records are read, written and refused, by running literal JSON through
 * the reader and comparing the results with exact strings. The records in `rt` are declared so
 * that argument-dependent lookup finds their `json_record` and `json_enum` functions, and their
 * fields between them use the different flags. Reading goes through two routes, JSON text and a
 * parsed model value, and several tests run the same input through both, since results should
 * agree while text errors also carry a line and column. The expected messages and columns are part
 * of the contract, so changing a field's name, order, flag or initial value here changes the
 * expected strings further down.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "test_support/record_errors.hpp"

namespace rt {
namespace json = tavik::json;

// The enumerators must stay contiguous from 0 and in the order of the spellings below. The reader
// casts the index of the matched spelling to the enum, so "odd" at index 2 becomes Odd, and the
// writer indexes the same list with the enum's value.
enum class Parity { None, Even, Odd };
constexpr auto json_enum(const Parity*) { return json::enumeration("none", "even", "odd"); }
enum class Side { Left, Right };
constexpr auto json_enum(const Side*) { return json::enumeration("left", "right"); }

// All three fields are declared without flags and none is optional, so each is required. Member
// order matters too, as a test below builds a Device from a braced list.
struct Device {
    std::uint64_t id = 0;
    std::string type;
    std::uint8_t address = 0;
};
constexpr auto json_record(const Device*) {
    return json::record("Device", json::field<&Device::id>("id"), json::field<&Device::type>("type"),
                        json::field<&Device::address>("address"));
}

// A check returns nullptr to accept, otherwise the text placed after "expected" in the message. It
// runs after the value has been converted, so -5 fails as "expected u32" before this is called,
// and 0 gets as far as this text.
inline const char* nonzero_baud(const std::uint32_t& v) { return v ? nullptr : "a non-zero baud rate"; }

// The initial values double as the defaults for fields that may be absent. Those of `enabled` and
// `trim` differ from a zeroed member, so a kept default can be told from a value that was cleared.
struct Bus {
    bool enabled = true;
    std::uint32_t baud_rate = 0;
    std::string port;
    Parity parity = Parity::None;
    std::optional<double> multiplier;
    std::int16_t trim = -1;
    std::vector<Device> devices;
    std::optional<Side> side;
};
// The flags differ on purpose. `enabled` accepts null as well as absence, while `parity` and
// `trim` accept absence alone. Both optionals may be missing or null, but an empty `multiplier` is
// written as null and an empty `side` is left out. The order here is also the order of the array
// form and of the written keys.
constexpr auto json_record(const Bus*) {
    return json::record("Bus", json::field<&Bus::enabled>("enabled", json::kNullDefault),
                        json::field<&Bus::baud_rate, nonzero_baud>("baudRate"), json::field<&Bus::port>("port"),
                        json::field<&Bus::parity>("parity", json::kDefault),
                        json::field<&Bus::multiplier>("multiplier"), json::field<&Bus::trim>("trim", json::kDefault),
                        json::field<&Bus::devices>("devices"), json::field<&Bus::side>("side", json::kOmitNone));
}

// Settings edited in the model: wrong types and bad values keep defaults.
struct Dial {
    // 7 and "x" are values that zeroing could not produce, so the lenient tests can see that the
    // initial value was kept.
    std::uint16_t low = 7;
    std::string label = "x";
};
// Each field falls back by itself: {"low": 70000, "label": "a"} gives 7 and "a", because 70000
// does not fit a 16-bit unsigned integer and the label is unaffected.
constexpr auto json_record(const Dial*) {
    return json::record("Dial", json::field<&Dial::low>("low", json::kLenient),
                        json::field<&Dial::label>("label", json::kLenient));
}
// The limit is exclusive: 99 passes and 100 fails. Under kLenient the failure is caught and the
// old level of 10 is put back.
inline const char* below_100(const std::uint32_t& v) { return v < 100 ? nullptr : "less than 100"; }
struct Panel {
    bool on = false;
    double gain = 1.5;
    std::uint32_t level = 10;
    std::optional<std::uint64_t> type;
    Dial dial;
    std::vector<Dial> dials;
    std::map<std::string, Dial> named;
    std::uint32_t strict = 0;
};
// For `dials`, kLenient covers a container of the wrong type and kSkipInvalid covers single
// elements. `named` has no kLenient, so a wrong container is an error, and it needs kDefault
// besides, because kSkipInvalid does not make a field optional. `strict` shows that one
// non-lenient field can still fail the whole record.
constexpr auto json_record(const Panel*) {
    return json::record("Panel", json::field<&Panel::on>("on", json::kLenient),
                        json::field<&Panel::gain>("gain", json::kLenient),
                        json::field<&Panel::level, below_100>("level", json::kLenient),
                        json::field<&Panel::type>("type", json::kLenient),
                        json::field<&Panel::dial>("dial", json::kLenient),
                        json::field<&Panel::dials>("dials", json::kLenient | json::kSkipInvalid),
                        json::field<&Panel::named>("named", json::kSkipInvalid | json::kDefault),
                        json::field<&Panel::strict>("strict", json::kDefault));
}
}  // namespace rt

namespace {
namespace tj = tavik::json;

// Gives the message of a failed read from text, or "ok" when the read succeeds, so tests can
// compare one string either way.
template <class T>
std::string text_error(std::string_view text) {
    return tavik::test_support::record_text_error<T>(text);
}
// Takes JSON text like text_error, but the messages expected from it are those of the model route,
// without a position.
template <class T>
std::string value_error(std::string_view text) {
    return tavik::test_support::record_value_error<T>(text);
}

// Holds just the three required members of Bus, so every other field has to come from its default.
const char* const kBus = R"({"baudRate": 9600, "port": "/dev/ttyS1", "devices": [{"id": 1, "type": "m", "address": 3}]})";

TEST(Record, ReadsFieldsDefaultsAndNesting) {
    auto b = tj::from_text<rt::Bus>(kBus);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_TRUE(b->enabled);
    EXPECT_EQ(b->baud_rate, 9600u);
    EXPECT_EQ(b->parity, rt::Parity::None);
    EXPECT_FALSE(b->multiplier);
    EXPECT_EQ(b->trim, -1);
    ASSERT_EQ(b->devices.size(), 1u);
    EXPECT_EQ(b->devices[0].address, 3);

    // Covers the less usual spellings in one document: null for a kNullDefault field, an integer
    // for a double, the {"right": null} form of an enumeration, and an unknown member with nested
    // content that must be skipped whole.
    auto c = tj::from_text<rt::Bus>(R"({"enabled": null, "baudRate": 1, "port": "p", "parity": "odd",
        "multiplier": 2, "trim": -7, "devices": [], "side": {"right": null}, "extra": {"x": [1, {"y": null}]}})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_TRUE(c->enabled);
    EXPECT_EQ(c->parity, rt::Parity::Odd);
    // The integer 2 arrives as an unsigned number and is converted to the member's type, so a
    // floating point field does not need a decimal point.
    EXPECT_EQ(c->multiplier, 2.0);
    EXPECT_EQ(c->trim, -7);
    EXPECT_EQ(c->side, rt::Side::Right);

    // The same document as a model value.
    auto m = tj::parse(kBus);
    ASSERT_TRUE(m.ok());
    auto d = tj::from_value<rt::Bus>(*m);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->port, "/dev/ttyS1");
}

TEST(Record, TextErrors) {
    // The column is the number of characters consumed on the line when the read stopped. In the
    // first case the 0 is character 14 and has been read, giving column 14. A value refused by its
    // kind before being entered counts up to the character before it: the [ in the `port` case is
    // character 25, so the column is 24. An error about a key, such as a duplicate, points at the
    // key's closing quote.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"baudRate": 0, "port": "p", "devices": []})",
         "invalid value: integer `0`, expected a non-zero baud rate at line 1 column 14"},
        {R"({"baudRate": -5, "port": "p", "devices": []})", "invalid value: integer `-5`, expected u32 at line 1 column 15"},
        {R"({"baudRate": 9.5, "port": "p", "devices": []})",
         "invalid type: floating point `9.5`, expected u32 at line 1 column 16"},
        {R"({"baudRate": "9600", "port": "p", "devices": []})",
         "invalid type: string \"9600\", expected u32 at line 1 column 19"},
        {R"({"baudRate": 1, "port": null, "devices": []})", "invalid type: null, expected a string at line 1 column 28"},
        {R"({"baudRate": 1, "port": ["p"], "devices": []})",
         "invalid type: sequence, expected a string at line 1 column 24"},
        {R"({"baudRate": 1, "port": "p", "devices": {}})", "invalid type: map, expected a sequence at line 1 column 40"},
        {R"({"baudRate": 1, "port": "p", "devices": [], "trim": 40000})",
         "invalid value: integer `40000`, expected i16 at line 1 column 57"},
        {R"({"baudRate": 1, "port": "p", "devices": [], "enabled": 1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 56"},
        {R"({"baudRate": 1, "port": "p", "devices": [], "parity": "Even"})",
         "unknown variant `Even`, expected one of `none`, `even`, `odd` at line 1 column 60"},
        {R"({"baudRate": 1, "port": "p", "devices": [], "side": "up"})",
         "unknown variant `up`, expected `left` or `right` at line 1 column 56"},
        {R"({"baudRate": 1, "port": "p", "devices": [], "parity": 5})", "expected value at line 1 column 55"},
        {R"({"baudRate": 1, "port": "p", "devices": [{"id": 1, "type": "m", "address": 256}]})",
         "invalid value: integer `256`, expected u8 at line 1 column 78"},
        {R"({"baudRate": 1, "port": "p", "devices": [{"id": 1, "type": "m"}]})",
         "missing field `address` at line 1 column 63"},
        {R"({"port": "p", "devices": []})", "missing field `baudRate` at line 1 column 28"},
        {"{\n  \"port\": \"p\",\n  \"port\": \"p\"\n}", "duplicate field `port` at line 3 column 8"},
        {R"({"baudRate": 1, "port": "p", "devices": [], "devices": []})", "duplicate field `devices` at line 1 column 53"},
        {R"("bus")", "invalid type: string \"bus\", expected struct Bus at line 1 column 5"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"baudRate": 1, "port": "p", "devices": []} x)", "trailing characters at line 1 column 45"},
        // The array form.
        {R"([true, 1])", "invalid length 2, expected struct Bus with 8 elements at line 1 column 9"},
        {R"([true, 1, "p", "none", null, 0, [], null, 1])", "trailing characters at line 1 column 43"},
        {R"([true, 1, "p", "none", null, 0, [[1, "m"]]])", "invalid length 2, expected struct Device with 3 elements at line 1 column 41"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<rt::Bus>(c.text), c.error) << c.text;
}

TEST(Record, ArrayFormTakesDefaultsAtTheEnd) {
    // Seven elements for eight fields. Elements are matched in declaration order and the one left
    // over, `side`, is optional, so the short array is accepted. By contrast [true, 1] in the
    // error cases stops at the required `port`.
    auto b = tj::from_text<rt::Bus>(R"([false, 19200, "p", "even", 1.5, 3, [[7, "t", 1]]])");
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_FALSE(b->enabled);
    EXPECT_EQ(b->parity, rt::Parity::Even);
    EXPECT_EQ(b->multiplier, 1.5);
    ASSERT_EQ(b->devices.size(), 1u);
    EXPECT_EQ(b->devices[0].id, 7u);
    EXPECT_FALSE(b->side);
}

TEST(Record, ValueErrorsHaveNoPosition) {
    // Some wording differs from text, not just the missing position: a ninth array element is
    // "trailing characters" in text but "invalid length 9" here, and a number for `parity` is
    // "expected value" there but "invalid type" here. The value 4294967296 is 2^32, one more than
    // a u32 can hold.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"baudRate": 0, "port": "p", "devices": []})", "invalid value: integer `0`, expected a non-zero baud rate"},
        {R"({"baudRate": 1, "devices": []})", "missing field `port`"},
        {R"({"baudRate": 4294967296, "port": "p", "devices": []})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"baudRate": 1, "port": "p", "devices": [], "parity": 5})",
         "invalid type: integer `5`, expected string or map"},
        {R"({"baudRate": 1, "port": "p", "devices": [], "parity": {"odd": 1}})",
         "invalid type: integer `1`, expected unit"},
        {R"({"baudRate": 1, "port": "p", "devices": [], "parity": {"odd": null, "even": null}})",
         "invalid value: map, expected map with a single key"},
        {R"([true, 1, "p", "none", null, 0, [], null, 1])", "invalid length 9, expected fewer elements in array"},
        {R"([true])", "invalid length 1, expected struct Bus with 8 elements"},
        {"2.5", "invalid type: floating point `2.5`, expected struct Bus"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<rt::Bus>(c.text), c.error) << c.text;
    // The target need not be a record; a bare vector is read by the same rules and refuses an
    // object.
    EXPECT_EQ(value_error<std::vector<rt::Bus>>("{}"), "invalid type: map, expected a sequence");
}

TEST(Record, EnumAcceptsSingleKeyObjectForm) {
    // The second text is the same object with spaces around its inner tokens, which the text
    // reader has to step over while matching the single key.
    for (const char* t : {R"({"baudRate": 1, "port": "p", "devices": [], "parity": {"even": null}})",
                          R"({"baudRate": 1, "port": "p", "devices": [], "parity": { "even" : null } })"}) {
        auto a = tj::from_text<rt::Bus>(t);
        ASSERT_TRUE(a.ok()) << a.error();
        EXPECT_EQ(a->parity, rt::Parity::Even);
        auto v = tj::parse(t);
        auto b = tj::from_value<rt::Bus>(*v);
        ASSERT_TRUE(b.ok()) << b.error();
        EXPECT_EQ(b->parity, rt::Parity::Even);
    }
}

TEST(Record, WritesInFieldOrder) {
    rt::Bus b;
    b.baud_rate = 9600;
    b.port = "p";
    b.trim = -2;
    // The braced list follows Device's member order: id, type, address.
    b.devices.push_back({1, "m", 3});
    // `enabled` and `parity` are written although they hold their defaults, because the writer
    // does not compare with initial values. The empty `multiplier` appears as null, and the empty
    // `side` is absent because of kOmitNone.
    EXPECT_EQ(tj::to_compact(tj::to_json(b)),
              R"({"enabled":true,"baudRate":9600,"port":"p","parity":"none","multiplier":null,"trim":-2,)"
              R"("devices":[{"id":1,"type":"m","address":3}]})");
    // With a value set, kOmitNone no longer applies, so `side` must now be written and survive
    // being read back.
    b.side = rt::Side::Left;
    auto round = tj::from_text<rt::Bus>(tj::to_compact(tj::to_json(b)));
    ASSERT_TRUE(round.ok()) << round.error();
    EXPECT_EQ(round->side, rt::Side::Left);
}

// Required members are missing from many of these texts. The syntax error is still the one
// reported, because it is thrown while the member is being skipped, before the end of the object
// where missing fields are noticed.
TEST(Record, IgnoredMembersAreOnlyCheckedForSyntax) {
    std::string deep = R"({"baudRate": 1, "port": "p", "devices": [], "junk": )";
    deep += std::string(5000, '[') + std::string(5000, ']') + "}";
    // 5000 nested arrays inside an ignored member must pass, so skipping may not fail on deep
    // nesting.
    EXPECT_EQ(text_error<rt::Bus>(deep), "ok");
    EXPECT_EQ(text_error<rt::Bus>(R"({"junk": [1,], "baudRate": 1})"), "expected value at line 1 column 13");
    EXPECT_EQ(text_error<rt::Bus>(R"({"junk": {"a":1,}, "baudRate": 1})"), "key must be a string at line 1 column 17");
    EXPECT_EQ(text_error<rt::Bus>(R"({"junk": "\q"})"), "invalid escape at line 1 column 12");
    // A skipped string is refused wherever a read one is: a NUL byte after the
    // backslash, lone or unpaired surrogates, bytes that are not UTF-8.
    using namespace std::string_literals;
    // The `s` suffix keeps the text's full length; as a plain C string it would end at the NUL.
    // The opening quote is character 10, the backslash 11 and the NUL 12.
    EXPECT_EQ(text_error<rt::Bus>("{\"junk\": \"\\\0\"}"s), "invalid escape at line 1 column 12");
    // Here the bad escape is in a key inside the skipped object, so skipped keys need the same
    // checking as skipped values.
    EXPECT_EQ(text_error<rt::Bus>("{\"interval\":1,\"\":{\"\\\0\":[]}}"s), "invalid escape at line 1 column 21");
    for (const char* bad : {R"("\uDC00")", R"("\uD800")", R"("\uD800\n")", R"("\uD800\u0041")", "\"\xff\"",
                            "\"ok \xc3\"", "\"\\n\xed\xa0\x80\""}) {
        // "port" and "junk" have the same length, so the bad string starts at the same column in
        // both texts and the two messages can be compared with their positions. Keep the lengths
        // equal when changing either key.
        const std::string read = text_error<rt::Bus>(std::string(R"({"port": )") + bad + "}");
        const std::string skipped = text_error<rt::Bus>(std::string(R"({"junk": )") + bad + "}");
        EXPECT_NE(read, "ok") << bad;
        EXPECT_EQ(skipped, read) << bad;
    }
    // The bytes c0 af are an overlong encoding, which UTF-8 forbids. Column 25 is the closing
    // quote, just after both bytes.
    EXPECT_EQ(text_error<rt::Bus>("{\"junk\": [\"a\", {\"b\": \"\xc0\xaf\"}]}"),
              "invalid unicode code point at line 1 column 25");
    // So is a skipped number: one beyond a double, and every malformed one,
    // with the same message and position.
    const std::string digits(400, '9');
    // `digits` is just under 1e400, while the largest double is about 1.8e308, so the long forms
    // are out of range by length and the short ones by exponent. The rest are malformed.
    for (const std::string& bad : std::vector<std::string>{"1e999", "-1e999", "1E+400", "0.5e400", digits + "e10", digits + digits,
                                  "-" + digits + ".5e300", "1e", "1e+", "-", "1.", "1.e5", "01", "-x", "2.5e-x"}) {
        // "trim" is as long as "junk", again so that columns match. It is an integer field, yet a
        // number beyond a double must fail as a bad number before its type is considered.
        const std::string read = text_error<rt::Bus>(R"({"trim": )" + bad + "}");
        const std::string skipped = text_error<rt::Bus>(R"({"junk": )" + bad + "}");
        EXPECT_NE(read, "ok") << bad;
        EXPECT_EQ(skipped, read) << bad;
        // Nesting the number moves it along the line, so both messages are cut at " at " and
        // compared without their positions.
        EXPECT_EQ(text_error<rt::Bus>(R"({"junk": [0, {"a": )" + bad + "}]}").substr(0, read.find(" at ")),
                  read.substr(0, read.find(" at ")))
            << bad;
    }
    EXPECT_EQ(text_error<rt::Bus>(R"({"baudRate": 1, "port": "p", "devices": [], "x": 1e999})"),
              "number out of range at line 1 column 54");
    // Numbers a double holds are skipped, however small or long.
    EXPECT_EQ(text_error<rt::Bus>(R"({"baudRate": 1, "port": "p", "devices": [], "x": [1e-999, -0.0, 1e308, )" +
                                  std::string(300, '9') + "]}"),
              "ok");
}

std::string fmt_member(const std::string& key, const char* value) { return "{\"" + key + "\": " + value + "}"; }

// Each case reads the same from text and from the parsed value.
TEST(Record, LenientFieldsKeepTheirDefaults) {
    // Prints every field of a Panel as one line, so a single comparison also catches a field that
    // changed unexpectedly. An empty `type` shows as "-". The line begins with "on=", which the
    // loop below relies on to tell a result from an error.
    auto show = [](const rt::Panel& p) {
        std::ostringstream o;
        o << std::boolalpha << "on=" << p.on << " gain=" << p.gain << " level=" << p.level << " type=";
        if (p.type) o << *p.type;
        else o << '-';
        o << " dial=" << p.dial.low << '/' << p.dial.label << " dials=";
        for (const auto& d : p.dials) o << d.low << '/' << d.label << ',';
        o << " named=";
        for (const auto& [k, d] : p.named) o << k << ':' << d.low << '/' << d.label << ',';
        o << " strict=" << p.strict;
        return o.str();
    };
    const std::string defaults = "on=false gain=1.5 level=10 type=- dial=7/x dials= named= strict=0";
    // The `dials` case shows the two levels of tolerance: 5, [2] and null are not objects and are
    // dropped, but {"low": -1} is an object whose own lenient `low` falls back, so it stays as
    // 7/x. Six elements therefore give 1/x, 7/x and 7/b.
    struct Case {
        const char* text;
        std::string want;  // the record shown, or the error
    } cases[] = {
        {"{}", defaults},
        {R"({"on": true, "gain": 2, "level": 99, "type": 6, "dial": {"low": 1, "label": "a"}})",
         "on=true gain=2 level=99 type=6 dial=1/a dials= named= strict=0"},
        {R"({"on": "true", "gain": "2", "level": 100, "type": -1, "dial": 5})", defaults},
        {R"({"on": null, "gain": null, "level": 1.5, "type": 2.5, "dial": null})", defaults},
        {R"({"level": -3, "type": null, "dial": [1, "a"]})", defaults},  // no array form
        {R"({"dial": {"low": 70000, "label": 3}, "gain": {"x": [1, {}]}})", defaults},
        {R"({"dial": {"low": 3, "junk": [1, {"a": null}]}, "on": true})",
         "on=true gain=1.5 level=10 type=- dial=3/x dials= named= strict=0"},
        {R"({"dials": [{"low": 1}, 5, {"low": -1}, [2], {"label": "b"}, null], "on": true})",
         "on=true gain=1.5 level=10 type=- dial=7/x dials=1/x,7/x,7/b, named= strict=0"},
        {R"({"dials": {"a": 1}})", defaults},
        {R"({"named": {"a": {"low": 2}, "b": "c", "c": [], "d": {}}, "on": true})",
         "on=true gain=1.5 level=10 type=- dial=7/x dials= named=a:2/x,d:7/x, strict=0"},
        // Without kLenient the container itself must still be a map, and strict fields stay strict.
        {R"({"named": []})", "invalid type: sequence, expected a map"},
        {R"({"dial": 1, "strict": "2"})", "invalid type: string \"2\", expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = tj::from_text<rt::Panel>(c.text);
        // The parsed value is a temporary, which lives until the end of this statement. That is
        // long enough, because the record holds its own data once from_value returns.
        auto v = tj::from_value<rt::Panel>(*tj::parse(c.text));
        if (c.want.starts_with("on=")) {
            ASSERT_TRUE(t.ok()) << t.error();
            ASSERT_TRUE(v.ok()) << v.error();
            EXPECT_EQ(show(*t), c.want);
            EXPECT_EQ(show(*v), c.want);
        } else {
            ASSERT_FALSE(t.ok());
            ASSERT_FALSE(v.ok());
            // The text message has the position appended, so only its beginning is compared, while
            // the model message must match exactly.
            EXPECT_TRUE(t.error().starts_with(c.want)) << t.error();
            EXPECT_EQ(v.error(), c.want);
        }
    }
    // What is not JSON fails in a lenient member as it does in an ignored one.
    const std::pair<const char*, const char*> bad[] = {{"dial", R"({"low": "a", "label": [1,]})"},
                                                       {"dials", R"([{"low": tru}])"},
                                                       {"named", R"({"a": {"low": 1e5x}})"}};
    // When a lenient read fails, the reader goes back to the start of the value and skips it. For
    // malformed text that skip throws as well, outside the try block, so the error gets out
    // instead of turning into a default.
    for (const auto& [key, value] : bad) {
        const std::string read = text_error<rt::Panel>(fmt_member(key, value));
        EXPECT_NE(read, "ok") << key;
        // The key is replaced by as many "j" characters, which names no field of Panel but keeps
        // the value at the same column.
        EXPECT_EQ(read, text_error<rt::Panel>(fmt_member(std::string(std::strlen(key), 'j'), value))) << key;
    }
}

TEST(Record, WholeValueOrDefault) {
    EXPECT_EQ(tj::from_value_or_default<rt::Dial>(tj::Value()).low, 7);
    // This array would fit Dial's array form and give the label "a". A lenient read takes a record
    // from an object only, so the initial "x" remains.
    EXPECT_EQ(tj::from_value_or_default<rt::Dial>(tj::Value::array({1, "a"})).label, "x");
    EXPECT_EQ(tj::from_value_or_default<rt::Dial>(tj::Value{{"low", 2}}).low, 2);
    // `strict` is not lenient, so its wrong type fails the whole Panel. The copy taken before the
    // read is then restored, and the `on` value of true is lost with it.
    EXPECT_EQ(tj::from_value_or_default<rt::Panel>(tj::Value{{"strict", "x"}, {"on", true}}).on, false);
    EXPECT_TRUE(tj::from_value_or_default<bool>(true));
    // Numbers are not converted to booleans: 1 is a wrong type and leaves the initial false.
    EXPECT_FALSE(tj::from_value_or_default<bool>(1));
    // kSkipInvalid is added to kLenient here, so "b" and "c" are dropped one by one and "a" is
    // kept. With kLenient alone the first bad element would have emptied the whole map.
    auto m = tj::from_value_or_default<std::map<std::string, rt::Dial>>(
        tj::Value{{"a", {{"low", 1}}}, {"b", 2}, {"c", tj::Value::array()}}, tj::kSkipInvalid);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m["a"].low, 1);
    // A string is not a map at all, so no element can be rescued and kLenient supplies the empty
    // initial map.
    EXPECT_TRUE((tj::from_value_or_default<std::map<std::string, rt::Dial>>("a", tj::kSkipInvalid).empty()));
}

}  // namespace

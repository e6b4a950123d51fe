#pragma once
// The one reader (and writer) of settings records.
//
// A record is declared next to its struct with a function found by argument-
// dependent lookup; the reader then takes it from JSON text or from a model
// value, with the field order, defaults, array form and messages that the
// settings files have always had:
//
//   struct Port { std::string name; std::uint32_t baud_rate = 0; Parity parity{};
//                 std::optional<double> scale; bool enabled = true; };
//   constexpr auto json_enum(const Parity*) { return json::enumeration("none", "even", "odd"); }
//   inline const char* nonzero(const std::uint32_t& v) { return v ? nullptr : "a non-zero baud rate"; }
//   constexpr auto json_record(const Port*) {
//       return json::record("Port",
//           json::field<&Port::name>("name"),                      // required
//           json::field<&Port::baud_rate, nonzero>("baudRate"),    // required, checked
//           json::field<&Port::parity>("parity", json::kDefault),  // absent: member's initial value
//           json::field<&Port::scale>("scale"),                    // optional<>: absent or null
//           json::field<&Port::enabled>("enabled", json::kNullDefault));  // absent or null
//   }
//   Result<Port> p = json::from_text<Port>(text);   // messages "... at line 3 column 7"
//   Result<Port> q = json::from_value<Port>(model_value);  // same messages, no position
//   json::OrderedValue out = json::to_json(*p);     // keys in field order
//
// Tagged variants (the variant named by a `type` member) derive from std::variant
// of records and declare json_tagged(...) with json::tagged<T>(...).
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "json/json.hpp"

namespace tavik::json {

// ---------------------------------------------------------------------------
// Failures inside one read. Thrown and caught within the reader only; the
// public functions return Result.
struct ReadError {
    explicit ReadError(std::string m) : message(std::move(m)) {}
    std::string message;
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string text() const;
};

// A number as the reader found it, before it is fitted into the field's type.
struct Number {
    enum Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// The expected part of a message, kept in pieces ("struct variant ", "RuleConfig",
// "::", "IfThen") so nothing is built unless a message is.
struct Expected {
    constexpr explicit Expected(std::string_view a0, std::string_view b0 = {}, std::string_view c0 = {},
                                std::string_view d0 = {})
        : a(a0), b(b0), c(c0), d(d0) {}
    std::string_view a, b, c, d;
    std::string str() const;
};

std::string describe(const Number& n);
std::string describe_string(std::string_view s);  // string "abc", escaped as the messages show it
std::string msg_invalid_type(std::string_view unexpected, const Expected& exp);
std::string msg_invalid_value(std::string_view unexpected, const Expected& exp);
std::string msg_invalid_length(std::size_t len, const Expected& exp);
std::string msg_missing_field(std::string_view name);
std::string msg_duplicate_field(std::string_view name);
std::string msg_unknown_variant(std::string_view name, const char* const* names, std::size_t count);

// ---------------------------------------------------------------------------
// Where a record is read from: JSON text (messages get their line and column)
// or a model value. The record code only ever talks to this interface.
class Source {
public:
    enum class Shape : std::uint8_t { Seq, Map };
    virtual ~Source() = default;

    virtual bool read_bool() = 0;
    virtual Number read_number(const Expected& exp) = 0;
    virtual void read_string(std::string& out, const Expected& exp) = 0;
    // A null is consumed and gives true; anything else is left for the next read.
    virtual bool read_null() = 0;
    virtual Value read_any() = 0;
    virtual void skip() = 0;
    // An enumeration written as its spelling (or {"spelling": null}); gives the index.
    virtual std::size_t read_variant(const char* const* names, std::size_t count) = 0;
    // A string naming a variant, as the tag of an internally tagged record.
    std::size_t read_identifier(const char* const* names, std::size_t count);

    virtual Shape begin_struct(const Expected& exp) = 0;  // object or array
    virtual void begin_seq(const Expected& exp) = 0;
    virtual void begin_map(const Expected& exp) = 0;
    virtual bool next_element() = 0;
    virtual bool next_key(std::string& key) = 0;
    virtual void value_follows() = 0;  // between a key and its value
    virtual void end_seq() = 0;
    virtual void end_map() = 0;
    // A read inside the open container failed: finish the error's position.
    virtual void abandon(Shape shape, ReadError& e) = 0;

    // Where the next value starts, with the nesting it is read at; rewinding
    // there also leaves any container a failed read had entered.
    struct Mark {
        std::uintptr_t at;
        std::size_t depth;
    };
    virtual Mark mark() = 0;
    virtual void rewind(Mark m) = 0;
    // Fails the read with a message about the value just read.
    [[noreturn]] void fail(std::string message) {
        ReadError e(std::move(message));
        place(e);
        throw e;
    }
    // Gives an error without a position the position where reading stopped
    // (text only).
    virtual void place(ReadError& e) const = 0;
};

class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text) : p_(text.data()), n_(text.size()) {}
    bool read_bool() override;
    Number read_number(const Expected& exp) override;
    void read_string(std::string& out, const Expected& exp) override;
    bool read_null() override;
    Value read_any() override;
    void skip() override;
    std::size_t read_variant(const char* const* names, std::size_t count) override;
    Shape begin_struct(const Expected& exp) override;
    void begin_seq(const Expected& exp) override;
    void begin_map(const Expected& exp) override;
    bool next_element() override;
    bool next_key(std::string& key) override;
    void value_follows() override;
    void end_seq() override;
    void end_map() override;
    void abandon(Shape shape, ReadError& e) override;
    Mark mark() override { return {idx_, static_cast<std::size_t>(depth_left_)}; }
    void rewind(Mark m) override {
        idx_ = static_cast<std::size_t>(m.at);
        depth_left_ = static_cast<int>(m.depth);
    }
    void place(ReadError& e) const override;

    // Only whitespace may follow the value.
    void finish();

private:
    friend struct TextParser;
    const char* p_;
    std::size_t n_;
    std::size_t idx_ = 0;
    int depth_left_ = kMaxDepth;
    std::uint64_t first_[2] = {0, 0};  // per nesting level: no element read yet
    std::string scratch_;
};

class ValueSource final : public Source {
public:
    explicit ValueSource(const Value& v) : cur_(&v) {}
    bool read_bool() override;
    Number read_number(const Expected& exp) override;
    void read_string(std::string& out, const Expected& exp) override;
    bool read_null() override;
    Value read_any() override;
    void skip() override {}
    std::size_t read_variant(const char* const* names, std::size_t count) override;
    Shape begin_struct(const Expected& exp) override;
    void begin_seq(const Expected& exp) override;
    void begin_map(const Expected& exp) override;
    bool next_element() override;
    bool next_key(std::string& key) override;
    void value_follows() override {}
    void end_seq() override;
    void end_map() override;
    void abandon(Shape, ReadError&) override {}
    Mark mark() override { return {reinterpret_cast<std::uintptr_t>(cur_), stack_.size()}; }
    void rewind(Mark m) override {
        cur_ = reinterpret_cast<const Value*>(m.at);
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(m.depth), stack_.end());
    }
    void place(ReadError&) const override {}

private:
    struct Frame {
        const Value* container;
        std::size_t index;                   // arrays
        Value::object_t::const_iterator it;  // objects
    };
    void push(const Value* v);
    const Value* cur_;
    std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------
// Declarations.

// Field flags. A std::optional member may always be absent, and null reads as none.
inline constexpr std::uint8_t kDefault = 1;      // absent keeps the member's initial value
inline constexpr std::uint8_t kNullDefault = 3;  // absent or null keeps it
inline constexpr std::uint8_t kOmitNone = 4;     // writer leaves out an empty optional
// For settings that are edited in the model rather than written by a program:
// absent, null, a value of the wrong type or an invalid value (a failed check
// too) keeps the member's initial value, and a record is then read only from
// its object form. Text must still be JSON.
inline constexpr std::uint8_t kLenient = 8 | kNullDefault;
// A list or map member: an element that cannot be read (a record from an
// object only) is left out, the others are kept.
inline constexpr std::uint8_t kSkipInvalid = 16;

struct FieldDesc {
    const char* name;
    std::uint8_t flags;
    bool required;
    void (*read)(Source&, void*, std::uint8_t flags);
    void (*write)(const void*, OrderedValue&);
};

struct RecordView {
    const char* name;
    const FieldDesc* fields;
    std::size_t count;
};

template <std::size_t N>
struct RecordDesc {
    const char* name;
    std::array<FieldDesc, N> fields;
};

template <std::size_t N>
struct EnumDesc {
    std::array<const char*, N> names;
};

struct AltDesc {
    const char* tag;   // value of the tag member, e.g. "ifThen"
    const char* name;  // name in messages, e.g. "IfThen"
    RecordView record;
    void* (*emplace)(void*);
    const void* (*get)(const void*);
};

struct TaggedView {
    const char* name;
    const char* tag;
    const AltDesc* alts;
    const char* const* tags;
    std::size_t count;
    std::size_t (*index)(const void*);
};

template <std::size_t N>
struct TaggedDesc {
    const char* name;
    const char* tag;
    std::array<AltDesc, N> alts;
    std::array<const char*, N> tags;
};

template <class T>
concept IsRecord = requires { json_record(static_cast<const T*>(nullptr)); };
template <class T>
concept IsEnum = requires { json_enum(static_cast<const T*>(nullptr)); };
template <class T>
concept IsTagged = requires { json_tagged(static_cast<const T*>(nullptr)); };

template <class T>
inline constexpr auto record_desc = json_record(static_cast<const T*>(nullptr));
template <class T>
inline constexpr auto enum_desc = json_enum(static_cast<const T*>(nullptr));
template <class T>
inline constexpr auto tagged_desc = json_tagged(static_cast<const T*>(nullptr));

template <class T>
constexpr RecordView record_view() {
    return RecordView{record_desc<T>.name, record_desc<T>.fields.data(), record_desc<T>.fields.size()};
}

// Generic readers and writer of the declared shapes (record.cpp). A record
// read object_only refuses the array form as a value of the wrong type.
void read_record(Source& s, const RecordView& r, void* rec, bool object_only = false);
void read_tagged(Source& s, const TaggedView& t, void* obj);
OrderedValue write_record(const RecordView& r, const void* rec);
OrderedValue write_tagged(const TaggedView& t, const void* obj);
std::string read_text(std::string_view text, void (*fn)(Source&, void*), void* out);
std::string read_value_tree(const Value& v, void (*fn)(Source&, void*), void* out);

namespace detail {
template <class>
struct member_of;
template <class R, class M>
struct member_of<M R::*> {
    using record = R;
    using type = M;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
inline constexpr bool always_false = false;

template <class T>
constexpr const char* int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_unsigned_v<T>) return sizeof(T) == 8 ? "u64" : "u32";
    else return sizeof(T) == 8 ? "i64" : "i32";
}

template <class T>
T read_int(Source& s) {
    constexpr const char* name = int_name<T>();
    const Number n = s.read_number(Expected{name});
    using L = std::numeric_limits<T>;
    if (n.kind == Number::U64) {
        if (n.u <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(n.u);
    } else if (n.kind == Number::I64) {
        if constexpr (std::is_signed_v<T>) {
            if (n.i >= static_cast<std::int64_t>(L::min())) return static_cast<T>(n.i);
        }
    } else {
        s.fail(msg_invalid_type(describe(n), Expected{name}));
    }
    s.fail(msg_invalid_value(describe(n), Expected{name}));
}

template <class T>
T read_float(Source& s) {
    const Number n = s.read_number(Expected{sizeof(T) == 4 ? "f32" : "f64"});
    if (n.kind == Number::U64) return static_cast<T>(n.u);
    if (n.kind == Number::I64) return static_cast<T>(n.i);
    return static_cast<T>(n.f);
}

template <class V>
struct variant_of;
template <class... A>
struct variant_of<std::variant<A...>> {
    using type = std::variant<A...>;
};
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class T>
using variant_base_t = decltype(variant_base(std::declval<const T&>()));

// How a message describes a value the reader already holds (for checks).
template <class T>
std::string describe_typed(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return v ? "boolean `true`" : "boolean `false`";
    else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) return describe(Number{Number::U64, v, 0, 0});
    else if constexpr (std::is_integral_v<T>) {
        if (v < 0) return describe(Number{Number::I64, 0, v, 0});
        return describe(Number{Number::U64, static_cast<std::uint64_t>(v), 0, 0});
    } else if constexpr (std::is_floating_point_v<T>) return describe(Number{Number::F64, 0, 0, static_cast<double>(v)});
    else if constexpr (std::is_same_v<T, std::string>) return describe_string(v);
    else if constexpr (is_optional<T>::value) return v ? describe_typed(*v) : std::string("null");
    else return "value";
}
}  // namespace detail

template <class T>
void read_value(Source& s, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        out = s.read_bool();
    } else if constexpr (std::is_integral_v<T>) {
        out = detail::read_int<T>(s);
    } else if constexpr (std::is_floating_point_v<T>) {
        out = detail::read_float<T>(s);
    } else if constexpr (std::is_same_v<T, std::string>) {
        s.read_string(out, Expected{"a string"});
    } else if constexpr (std::is_same_v<T, Value>) {
        out = s.read_any();
    } else if constexpr (detail::is_optional<T>::value) {
        if (s.read_null()) {
            out.reset();
        } else {
            out.emplace();
            read_value(s, *out);
        }
    } else if constexpr (detail::is_vector<T>::value) {
        s.begin_seq(Expected{"a sequence"});
        try {
            while (s.next_element()) read_value(s, out.emplace_back());
        } catch (ReadError& e) {
            s.abandon(Source::Shape::Seq, e);
            throw;
        }
        s.end_seq();
    } else if constexpr (detail::is_string_map<T>::value) {
        s.begin_map(Expected{"a map"});
        try {
            std::string key;
            while (s.next_key(key)) {
                s.value_follows();
                typename T::mapped_type v{};
                read_value(s, v);
                out.insert_or_assign(std::move(key), std::move(v));
            }
        } catch (ReadError& e) {
            s.abandon(Source::Shape::Map, e);
            throw;
        }
        s.end_map();
    } else if constexpr (IsRecord<T>) {
        read_record(s, record_view<T>(), &out);
    } else if constexpr (IsEnum<T>) {
        constexpr auto& d = enum_desc<T>;
        out = static_cast<T>(s.read_variant(d.names.data(), d.names.size()));
    } else if constexpr (IsTagged<T>) {
        constexpr auto& d = tagged_desc<T>;
        constexpr TaggedView view{d.name, d.tag, d.alts.data(), d.tags.data(), d.alts.size(),
                                  [](const void* p) { return static_cast<const T*>(p)->index(); }};
        read_tagged(s, view, &out);
    } else {
        static_assert(detail::always_false<T>, "type has no JSON reading");
    }
}

template <class T>
OrderedValue write_value(const T& v) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_floating_point_v<T>) {
        return OrderedValue(v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return OrderedValue(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        if (v >= 0) return OrderedValue(static_cast<std::uint64_t>(v));  // the model keeps these unsigned
        return OrderedValue(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_same_v<T, Value>) {
        return to_ordered(v);
    } else if constexpr (detail::is_optional<T>::value) {
        return v ? write_value(*v) : OrderedValue(nullptr);
    } else if constexpr (detail::is_vector<T>::value) {
        OrderedValue a = OrderedValue::array();
        for (const auto& e : v) a.push_back(write_value(e));
        return a;
    } else if constexpr (detail::is_string_map<T>::value) {
        OrderedValue o = OrderedValue::object();
        for (const auto& [k, e] : v) o[k] = write_value(e);
        return o;
    } else if constexpr (IsRecord<T>) {
        return write_record(record_view<T>(), &v);
    } else if constexpr (IsEnum<T>) {
        return OrderedValue(enum_desc<T>.names[static_cast<std::size_t>(v)]);
    } else if constexpr (IsTagged<T>) {
        constexpr auto& d = tagged_desc<T>;
        constexpr TaggedView view{d.name, d.tag, d.alts.data(), d.tags.data(), d.alts.size(),
                                  [](const void* p) { return static_cast<const T*>(p)->index(); }};
        return write_tagged(view, &v);
    } else {
        static_assert(detail::always_false<T>, "type has no JSON writing");
    }
}

namespace detail {
inline constexpr std::uint8_t kKeepBit = kLenient & ~kNullDefault;

// A value read under kLenient or kSkipInvalid: records from their object form only.
template <class T>
void read_tolerant(Source& s, T& out) {
    if constexpr (IsRecord<T>) {
        read_record(s, record_view<T>(), &out, true);
    } else if constexpr (is_optional<T>::value) {
        if (s.read_null()) {
            out.reset();
        } else {
            out.emplace();
            read_tolerant(s, *out);
        }
    } else {
        read_value(s, out);
    }
}

// Reads one element into `out`; false, with the source past the element,
// when it cannot be read.
template <class T>
bool read_or_pass(Source& s, T& out) {
    const Source::Mark m = s.mark();
    try {
        read_tolerant(s, out);
        return true;
    } catch (const ReadError&) {
        s.rewind(m);
        s.skip();  // text that is not JSON still fails here
        return false;
    }
}

// A list or map whose unreadable elements are left out.
template <class T>
void read_skipping(Source& s, T& out) {
    if constexpr (is_vector<T>::value) {
        s.begin_seq(Expected{"a sequence"});
        try {
            while (s.next_element()) {
                typename T::value_type e{};
                if (read_or_pass(s, e)) out.push_back(std::move(e));
            }
        } catch (ReadError& e) {
            s.abandon(Source::Shape::Seq, e);
            throw;
        }
        s.end_seq();
    } else {
        s.begin_map(Expected{"a map"});
        try {
            std::string key;
            while (s.next_key(key)) {
                s.value_follows();
                typename T::mapped_type v{};
                if (read_or_pass(s, v)) out.insert_or_assign(std::move(key), std::move(v));
            }
        } catch (ReadError& e) {
            s.abandon(Source::Shape::Map, e);
            throw;
        }
        s.end_map();
    }
}

template <auto Check, class T>
void read_flagged(Source& s, T& v, std::uint8_t flags) {
    if constexpr (is_vector<T>::value || is_string_map<T>::value) {
        if (flags & kSkipInvalid) read_skipping(s, v);
        else read_value(s, v);
    } else if (flags & kKeepBit) {
        read_tolerant(s, v);
    } else {
        read_value(s, v);
    }
    if constexpr (!std::is_same_v<decltype(Check), std::nullptr_t>) {
        if (const char* expected = Check(v)) s.fail(msg_invalid_value(describe_typed(v), Expected{expected}));
    }
}

// As read_flagged; under kLenient a value that cannot be read leaves `v` as it was.
template <auto Check, class T>
void read_keeping(Source& s, T& v, std::uint8_t flags) {
    if (!(flags & kKeepBit)) return read_flagged<Check>(s, v, flags);
    T before = v;
    const Source::Mark m = s.mark();
    try {
        read_flagged<Check>(s, v, flags);
    } catch (const ReadError&) {
        s.rewind(m);
        s.skip();
        v = std::move(before);
    }
}

template <auto M, auto Check>
void read_field(Source& s, void* rec, std::uint8_t flags) {
    using Tr = member_of<decltype(M)>;
    read_keeping<Check>(s, static_cast<typename Tr::record*>(rec)->*M, flags);
}
template <auto M>
void write_field(const void* rec, OrderedValue& out) {
    using Tr = member_of<decltype(M)>;
    out = write_value(static_cast<const typename Tr::record*>(rec)->*M);
}
template <class T, std::size_t I>
void* emplace_alt(void* p) {
    return &static_cast<T*>(p)->template emplace<I>();
}
template <class T, std::size_t I>
const void* get_alt(const void* p) {
    return &std::get<I>(*static_cast<const variant_base_t<T>*>(static_cast<const T*>(p)));
}
}  // namespace detail

// A field of a record: the member, an optional check (returns nullptr when the
// value is fine, else the expected text of an "invalid value" message), the
// JSON key and flags.
template <auto M, auto Check = nullptr>
constexpr FieldDesc field(const char* name, std::uint8_t flags = 0) {
    using T = typename detail::member_of<decltype(M)>::type;
    const bool required = (flags & kDefault) == 0 && !detail::is_optional<T>::value;
    return FieldDesc{name, flags, required, &detail::read_field<M, Check>, &detail::write_field<M>};
}

template <class... F>
constexpr auto record(const char* name, F... fields) {
    static_assert(sizeof...(F) <= 64, "the reader tracks at most 64 fields");
    return RecordDesc<sizeof...(F)>{name, {fields...}};
}

template <class... S>
constexpr auto enumeration(S... names) {
    return EnumDesc<sizeof...(S)>{{names...}};
}

// T derives from std::variant<A...> of records; alt_names give, per alternative,
// the tag value and the name used in messages: {{"ifThen", "IfThen"}, ...}.
template <class T, std::size_t N>
constexpr auto tagged(const char* name, const char* tag, const std::pair<const char*, const char*> (&alt_names)[N]) {
    using V = detail::variant_base_t<T>;
    static_assert(std::variant_size_v<V> == N, "one name pair per alternative");
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return TaggedDesc<N>{name, tag,
                             {AltDesc{alt_names[I].first, alt_names[I].second,
                                      record_view<std::variant_alternative_t<I, V>>(),
                                      &detail::emplace_alt<T, I>, &detail::get_alt<T, I>}...},
                             {alt_names[I].first...}};
    }(std::make_index_sequence<N>{});
}

// ---------------------------------------------------------------------------
// Entry points.

template <class T>
Result<T> from_text(std::string_view text) {
    T out{};
    std::string e = read_text(text, [](Source& s, void* p) { read_value(s, *static_cast<T*>(p)); }, &out);
    if (!e.empty()) return err(std::move(e));
    return out;
}

template <class T>
Result<T> from_value(const Value& v) {
    T out{};
    std::string e = read_value_tree(v, [](Source& s, void* p) { read_value(s, *static_cast<T*>(p)); }, &out);
    if (!e.empty()) return err(std::move(e));
    return out;
}

// The value read as a kLenient field would be (with `flags` besides): T's
// initial value where v cannot be read. Never fails.
template <class T>
T from_value_or_default(const Value& v, std::uint8_t flags = 0) {
    struct Target {
        T out{};
        std::uint8_t flags;
    } t{T{}, static_cast<std::uint8_t>(flags | kLenient)};
    std::string e = read_value_tree(
        v,
        [](Source& s, void* p) {
            auto* target = static_cast<Target*>(p);
            detail::read_keeping<nullptr>(s, target->out, target->flags);
        },
        &t);
    if (!e.empty()) return T{};
    return std::move(t.out);
}

template <class T>
OrderedValue to_json(const T& v) {
    return write_value(v);
}

}  // namespace tavik::json

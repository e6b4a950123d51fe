/*
 * Reads and writes C++ records through tables of field descriptors, and words the errors that
 * reading can give. read_text and read_value_tree put a Source over a text or a parsed value, run
 * the caller's read function on it and turn a thrown ReadError into a returned string. The record
 * readers pull keys or elements from that Source and let each descriptor fill its part of an
 * untyped record pointer. The Source is a cursor, so its calls must come in order: begin, next key
 * or element, value, end. Writing runs the same tables the other way.
 */
#include "json/record.hpp"

#include <fmt/format.h>

#include "foundation/utf8.hpp"

namespace tavik::json {

std::string ReadError::text() const {
    if (!positioned) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Expected::str() const {
    std::string s;
    s.reserve(a.size() + b.size() + c.size() + d.size());
    s.append(a).append(b).append(c).append(d);
    return s;
}

// ---------------------------------------------------------------------------
// Descriptions and messages.

void append_shortest(std::string& out, double v);  // writer.cpp

// The kind decides which of the three number members is read. Floats leave the switch to share the
// writer's digits, so 1e20 is shown as `1e20`.
std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::U64: return fmt::format("integer `{}`", n.u);
        case Number::I64: return fmt::format("integer `{}`", n.i);
        case Number::F64: break;
    }
    std::string s = "floating point `";
    append_shortest(s, n.f);
    s += '`';
    return s;
}

namespace {
// Characters a message shows as \u{..} rather than as themselves.
bool unprintable(std::uint32_t c) {
    // Covers controls, the soft hyphen, zero-width and direction marks, line separators, the byte
    // order mark and the private use areas. The range ending at U+FFFB leaves out U+FFFD, so a
    // replacement character is shown as itself.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000;
}

// Expects a valid sequence of two to four bytes and checks nothing; a length other than 2 or 3 is
// read as four. Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
std::uint32_t decode(const unsigned char* p, std::size_t len) {
    if (len == 2) return ((p[0] & 0x1FU) << 6) | (p[1] & 0x3FU);
    if (len == 3) return ((p[0] & 0x0FU) << 12) | ((p[1] & 0x3FU) << 6) | (p[2] & 0x3FU);
    return ((p[0] & 0x07U) << 18) | ((p[1] & 0x3FU) << 12) | ((p[2] & 0x3FU) << 6) | (p[3] & 0x3FU);
}
}  // namespace

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '\0': out += "\\0"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                default:
                    if (unprintable(c)) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t len;
        // The length is used to advance after a failed step too, so step has to set it, to at
        // least 1, in both cases.
        if (!utf8::step(p + i, s.size() - i, len)) {
            out += "\xEF\xBF\xBD";
        } else {
            const std::uint32_t cp = decode(p + i, len);
            if (unprintable(cp)) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
            else out.append(s.data() + i, len);
        }
        i += len;
    }
    out += '"';
    return out;
}

// Numbers go through the Number overload, so a value tree and a text reader word them alike.
std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned: return describe(Number{Number::U64, v.get<std::uint64_t>(), 0, 0});
        case Value::value_t::number_integer: {
            const auto i = v.get<std::int64_t>();
            if (i >= 0) return describe(Number{Number::U64, static_cast<std::uint64_t>(i), 0, 0});
            return describe(Number{Number::I64, 0, i, 0});
        }
        case Value::value_t::number_float: return describe(Number{Number::F64, 0, 0, v.get<double>()});
        case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "unit value";
    }
}

std::string msg_invalid_type(std::string_view unexpected, const Expected& exp) {
    return fmt::format("invalid type: {}, expected {}", unexpected, exp.str());
}
std::string msg_invalid_value(std::string_view unexpected, const Expected& exp) {
    return fmt::format("invalid value: {}, expected {}", unexpected, exp.str());
}
std::string msg_invalid_length(std::size_t len, const Expected& exp) {
    return fmt::format("invalid length {}, expected {}", len, exp.str());
}
std::string msg_missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string msg_duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
// The list of names depends on the count: two read "expected `a` or `b`", three read "expected one
// of `a`, `b`, `c`".
std::string msg_unknown_variant(std::string_view name, const char* const* names, std::size_t count) {
    std::string s = fmt::format("unknown variant `{}`, ", name);
    if (count == 0) return s + "there are no variants";
    s += "expected ";
    if (count == 1) return s + fmt::format("`{}`", names[0]);
    if (count == 2) return s + fmt::format("`{}` or `{}`", names[0], names[1]);
    s += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += ", ";
        fmt::format_to(std::back_inserter(s), "`{}`", names[i]);
    }
    return s;
}

// ---------------------------------------------------------------------------
// Records.

namespace {
// Returns r.count when no field matches. The skipped key also counts as unmatched, which lets the
// second pass of read_tagged step over the tag.
std::size_t find_field(const RecordView& r, std::string_view key, const char* skip_key) {
    if (skip_key && key == skip_key) return r.count;
    for (std::size_t i = 0; i < r.count; ++i)
        if (key == r.fields[i].name) return i;
    return r.count;
}

void visit_map(Source& s, const RecordView& r, void* rec, const char* skip_key) {
    // One bit per field index, so a record described this way can have at most 64 fields.
    std::uint64_t seen = 0;
    std::string key;
    while (s.next_key(key)) {
        const std::size_t i = find_field(r, key, skip_key);
        // Unknown keys are skipped with their whole value and leave no bit, so they may repeat
        // freely.
        if (i == r.count) {
            s.value_follows();
            s.skip();
            continue;
        }
        const FieldDesc& f = r.fields[i];
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit) throw ReadError(msg_duplicate_field(f.name));
        s.value_follows();
        seen |= bit;
        // Every bit of kNullDefault must be set. A null is then consumed and the member keeps the
        // value it had, yet the field counts as seen, so even a required one is not reported
        // missing.
        if ((f.flags & kNullDefault) == kNullDefault && s.read_null()) continue;
        f.read(s, rec, f.flags);
    }
    // Runs after the last key because fields may come in any order; the first missing one in field
    // order is reported.
    for (std::size_t i = 0; i < r.count; ++i)
        if (r.fields[i].required && !(seen & (std::uint64_t{1} << i))) throw ReadError(msg_missing_field(r.fields[i].name));
}

// The array form: values in field order; an array that ends early leaves the
// remaining optional fields at their defaults.
void visit_seq(Source& s, const RecordView& r, void* rec, const Expected& exp) {
    for (std::size_t i = 0; i < r.count; ++i) {
        const FieldDesc& f = r.fields[i];
        // After the end of a short array the loop still asks once for each remaining field, so
        // next_element must keep answering false. With three required fields and two elements, i
        // is 2 and the message reads "invalid length 2, expected struct X with 3 elements".
        // Elements past the last field are left to the caller.
        if (!s.next_element()) {
            if (!f.required) continue;
            const std::string what = fmt::format("{} with {} element{}", exp.str(), r.count, r.count == 1 ? "" : "s");
            throw ReadError(msg_invalid_length(i, Expected{what}));
        }
        if ((f.flags & kNullDefault) == kNullDefault && s.read_null()) continue;
        f.read(s, rec, f.flags);
    }
}

void read_struct(Source& s, const RecordView& r, void* rec, const Expected& exp, const char* skip_key,
                 bool object_only = false) {
    Source::Shape shape = Source::Shape::Map;
    if (object_only) s.begin_map(exp);
    else shape = s.begin_struct(exp);
    // The begin call stays outside the try, since abandon is for a container that was opened.
    // abandon takes the error by reference, and the bare throw passes on that same object with
    // whatever was changed in it.
    try {
        if (shape == Source::Shape::Map) visit_map(s, r, rec, skip_key);
        else visit_seq(s, r, rec, exp);
    } catch (ReadError& e) {
        s.abandon(shape, e);
        throw;
    }
    if (shape == Source::Shape::Map) s.end_map();
    else s.end_seq();
}
}  // namespace

void read_record(Source& s, const RecordView& r, void* rec, bool object_only) {
    read_struct(s, r, rec, Expected{"struct ", r.name}, nullptr, object_only);
}

// The tag may stand anywhere in the object, so the object is looked through for
// it first and then read again as the variant it names.
void read_tagged(Source& s, const TaggedView& t, void* obj) {
    // The mark is taken before the object is opened, so that rewinding lets it be opened a second
    // time.
    const Source::Mark start = s.mark();
    const Source::Shape shape = s.begin_struct(Expected{"internally tagged enum ", t.name});
    // t.count stands for "no tag found yet". Once set, the index picks from t.alts, so tags and
    // alternatives must be in the same order.
    std::size_t idx = t.count;
    try {
        if (shape == Source::Shape::Map) {
            std::string key;
            while (s.next_key(key)) {
                if (key == t.tag) {
                    // The scan goes on to the end of the object after the tag is found, which is
                    // how a second tag is noticed.
                    if (idx != t.count) throw ReadError(msg_duplicate_field(t.tag));
                    s.value_follows();
                    idx = s.read_identifier(t.tags, t.count);
                } else {
                    s.value_follows();
                    s.skip();
                }
            }
            if (idx == t.count) throw ReadError(msg_missing_field(t.tag));
        } else {
            // In the array form the tag has to be the first element, so the fields follow directly
            // and no second pass is needed.
            if (!s.next_element()) throw ReadError(msg_missing_field(t.tag));
            idx = s.read_identifier(t.tags, t.count);
            const AltDesc& a = t.alts[idx];
            visit_seq(s, a.record, a.emplace(obj), Expected{"struct variant ", t.name, "::", a.name});
            std::size_t extra = 0;
            while (s.next_element()) {
                s.skip();
                ++extra;
            }
            if (extra) {
                const std::size_t n = a.record.count;
                // The tag is not counted: two fields and one surplus element give "invalid length
                // 3, expected 2 elements in sequence".
                throw ReadError{msg_invalid_length(
                    n + extra, Expected{fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s")})};
            }
        }
    } catch (ReadError& e) {
        s.abandon(shape, e);
        throw;
    }
    if (shape == Source::Shape::Seq) {
        s.end_seq();
        return;
    }
    s.end_map();
    // The first pass must be closed before going back. The alternative is created only now that
    // the tag is known, and its fields are read into it in place, so an error can leave obj partly
    // filled.
    s.rewind(start);
    const AltDesc& a = t.alts[idx];
    read_struct(s, a.record, a.emplace(obj), Expected{"struct variant ", t.name, "::", a.name}, t.tag);
}

OrderedValue write_record(const RecordView& r, const void* rec) {
    OrderedValue o = OrderedValue::object();
    for (std::size_t i = 0; i < r.count; ++i) {
        const FieldDesc& f = r.fields[i];
        OrderedValue v;
        f.write(rec, v);
        // Without kOmitNone an empty field is written as null instead of being left out.
        if ((f.flags & kOmitNone) && v.is_null()) continue;
        o[f.name] = std::move(v);
    }
    return o;
}

OrderedValue write_tagged(const TaggedView& t, const void* obj) {
    const std::size_t idx = t.index(obj);
    const AltDesc& a = t.alts[idx];
    OrderedValue o = OrderedValue::object();
    // The tag goes in first so that it leads the output. Field names must differ from it, because
    // an equal key would overwrite it below.
    o[t.tag] = a.tag;
    OrderedValue body = write_record(a.record, a.get(obj));
    for (auto it = body.begin(); it != body.end(); ++it) o[it.key()] = std::move(it.value());
    return o;
}

std::string read_text(std::string_view text, void (*fn)(Source&, void*), void* out) {
    TextSource src(text);
    try {
        fn(src, out);
        // finish stays inside the try so that its errors take the same path. An empty result means
        // success; on failure the output may already be partly filled.
        src.finish();
    } catch (ReadError& e) {
        // Errors raised by the record code carry no position, so the source adds its own; one that
        // is already placed keeps its position.
        if (!e.positioned) src.place(e);
        return e.text();
    }
    return {};
}

// Unlike read_text there is no finish call and no placing of errors: a parsed value has no text
// after it and no lines or columns to name.
std::string read_value_tree(const Value& v, void (*fn)(Source&, void*), void* out) {
    ValueSource src(v);
    try {
        fn(src, out);
    } catch (const ReadError& e) {
        return e.text();
    }
    return {};
}

}  // namespace tavik::json

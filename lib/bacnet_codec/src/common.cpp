#include "bacnet_codec/common.hpp"

#include <cstring>

namespace bacnet_codec {

void Writer::push(std::uint8_t octet) {
    if (pos_ >= capacity_) throw ContractViolation("bacnet message does not fit its buffer");
    buf_[pos_++] = octet;
}

void Writer::push(std::span<const std::uint8_t> octets) {
    if (octets.size() > capacity_ - pos_) throw ContractViolation("bacnet message does not fit its buffer");
    if (!octets.empty()) std::memcpy(buf_ + pos_, octets.data(), octets.size());
    pos_ += octets.size();
}

void Writer::patch(std::size_t at, std::uint8_t octet) {
    if (at >= pos_) throw ContractViolation("patch outside the written octets");
    buf_[at] = octet;
}

const char* tag_class_name(TagClass c) {
    switch (c) {
    case TagClass::Application: return "Application";
    case TagClass::ContextSpecific: return "ContextSpecific";
    case TagClass::ContextSpecificOpening: return "ContextSpecificOpening";
    case TagClass::ContextSpecificClosing: return "ContextSpecificClosing";
    }
    return "?";
}

void fail(DecodeError e) { throw e; }

void fail_invalid(const char* text) {
    DecodeError e;
    e.kind = DecodeError::Kind::InvalidValue;
    e.text = text;
    throw e;
}

void fail_variant(const char* text, std::uint64_t number) {
    DecodeError e;
    e.kind = DecodeError::Kind::InvalidVariant;
    e.text = text;
    e.number = number;
    throw e;
}

namespace {
[[noreturn]] void eof(std::size_t end) {
    DecodeError e;
    e.kind = DecodeError::Kind::ReaderEof;
    e.number = end;
    throw e;
}
}  // namespace

std::uint8_t Reader::read_u8() {
    if (pos_ >= end_) eof(end_);
    return data_[pos_++];
}

std::uint16_t Reader::read_u16() { return static_cast<std::uint16_t>(read_unsigned(2)); }
std::uint32_t Reader::read_u32() { return static_cast<std::uint32_t>(read_unsigned(4)); }

std::span<const std::uint8_t> Reader::read_octets(std::size_t n) {
    if (n > end_ - pos_) eof(end_);
    std::span<const std::uint8_t> out{data_ + pos_, n};
    pos_ += n;
    return out;
}

std::uint64_t Reader::read_unsigned(std::size_t n) {
    if (n == 0 || n > 8) {
        DecodeError e;
        e.kind = DecodeError::Kind::Length;
        e.text = "integers bigger than 64 bits bytes are not supported";
        e.number = n;
        throw e;
    }
    auto octets = read_octets(n);
    std::uint64_t v = 0;
    for (auto o : octets) v = (v << 8) | o;
    return v;
}

std::int64_t Reader::read_signed(std::size_t n) {
    if (n == 0 || n > 8) {
        DecodeError e;
        e.kind = DecodeError::Kind::Length;
        e.text = "integers bigger than 64 bits are not supported";
        e.number = n;
        throw e;
    }
    auto octets = read_octets(n);
    std::uint64_t v = (octets[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
    for (auto o : octets) v = (v << 8) | o;
    return static_cast<std::int64_t>(v);
}

void write_tag(Writer& w, TagClass cls, std::uint8_t number, std::uint32_t length) {
    std::uint8_t first = 0;
    if (cls != TagClass::Application) first |= 0x08;
    bool extended_number = number > 14;
    first |= static_cast<std::uint8_t>((extended_number ? 0x0F : number) << 4);
    if (cls == TagClass::ContextSpecificOpening) {
        first |= 6;
    } else if (cls == TagClass::ContextSpecificClosing) {
        first |= 7;
    } else {
        first |= static_cast<std::uint8_t>(length <= 4 ? length : 5);
    }
    w.push(first);
    if (extended_number) w.push(number);
    if (cls == TagClass::ContextSpecificOpening || cls == TagClass::ContextSpecificClosing || length <= 4) return;
    if (length <= 253) {
        w.push(static_cast<std::uint8_t>(length));
    } else if (length <= 65535) {
        w.push(254);
        w.push(static_cast<std::uint8_t>(length >> 8));
        w.push(static_cast<std::uint8_t>(length));
    } else {
        w.push(255);
        for (int shift = 24; shift >= 0; shift -= 8) w.push(static_cast<std::uint8_t>(length >> shift));
    }
}

Tag read_tag(Reader& r) {
    std::uint8_t first = r.read_u8();
    Tag t;
    t.number = first >> 4;
    if (t.number == 0x0F) t.number = r.read_u8();
    bool context = (first & 0x08) != 0;
    std::uint8_t low = first & 0x07;
    if (context && low == 6) {
        t.cls = TagClass::ContextSpecificOpening;
        return t;
    }
    if (context && low == 7) {
        t.cls = TagClass::ContextSpecificClosing;
        return t;
    }
    t.cls = context ? TagClass::ContextSpecific : TagClass::Application;
    if (low <= 4) {
        t.value = low;
    } else if (low == 5) {
        std::uint8_t ext = r.read_u8();
        if (ext == 254)
            t.value = r.read_u16();
        else if (ext == 255)
            t.value = r.read_u32();
        else
            t.value = ext;
    } else {
        // 6 and 7 are only meaningful for context tags.
        DecodeError e;
        e.kind = DecodeError::Kind::TagValueInvalid;
        e.actual = t;
        throw e;
    }
    return t;
}

Tag peek_tag(const Reader& r) {
    Reader copy = r;
    return read_tag(copy);
}

Tag expect_tag(Reader& r, TagClass cls, std::uint8_t number, const char* context) {
    Tag t = read_tag(r);
    if (t.cls != cls || t.number != number) {
        DecodeError e;
        e.kind = DecodeError::Kind::ExpectedTag;
        e.expected = Tag{cls, number, 0};
        e.actual = t;
        e.text = context;
        throw e;
    }
    return t;
}

std::span<const std::uint8_t> read_enclosed(Reader& r, std::uint8_t number, const char* context) {
    auto all = r.rest();
    std::size_t start = r.position();
    int depth = 1;
    while (true) {
        std::size_t before = r.position();
        Tag t = read_tag(r);
        if (t.number == number && t.cls == TagClass::ContextSpecificOpening) {
            ++depth;
        } else if (t.number == number && t.cls == TagClass::ContextSpecificClosing) {
            if (--depth == 0) return all.subspan(0, before - start);
        } else if (t.cls == TagClass::Application || t.cls == TagClass::ContextSpecific) {
            // An application Boolean keeps its value in the length field.
            if (!(t.cls == TagClass::Application && t.number == 1)) r.read_octets(t.value);
        }
        (void)context;
    }
}

std::string to_string(const DecodeError& e) {
    auto tag = [](const Tag& t) {
        return std::string("Tag { number: ") + std::to_string(t.number) + ", value: " + std::to_string(t.value) +
               ", class: " + tag_class_name(t.cls) + " }";
    };
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    switch (e.kind) {
    case DecodeError::Kind::Length: return "Length((" + q(e.text) + ", " + std::to_string(e.number) + "))";
    case DecodeError::Kind::InvalidValue: return "InvalidValue(" + q(e.text) + ")";
    case DecodeError::Kind::InvalidVariant:
        return "InvalidVariant((" + q(e.text) + ", " + std::to_string(e.number) + "))";
    case DecodeError::Kind::Unimplemented: {
        static const char* names[] = {"ConfirmedServiceChoice", "UnconfirmedServiceChoice", "ReadRangeValueType",
                                      "ApplicationTagNumber"};
        return std::string("Unimplemented(") + names[static_cast<int>(e.unimplemented)] + "(" +
               std::to_string(e.number) + "))";
    }
    case DecodeError::Kind::SegmentationNotSupported: return "SegmentationNotSupported";
    case DecodeError::Kind::ApduTypeNotSupported: return "ApduTypeNotSupported(" + std::to_string(e.number) + ")";
    case DecodeError::Kind::ExpectedTag:
        return "ExpectedTag(TagError { expected: Some(" + tag(e.expected) + "), actual: " + tag(e.actual) +
               ", context: " + q(e.text) + " })";
    case DecodeError::Kind::ExpectedOpeningTag: return "ExpectedOpeningTag(" + tag(e.actual) + ")";
    case DecodeError::Kind::TagNotSupported: return "TagNotSupported((" + q(e.text) + ", " + tag(e.actual) + "))";
    case DecodeError::Kind::TagValueInvalid: return "TagValueInvalid(" + tag(e.actual) + ")";
    case DecodeError::Kind::ReaderEof: return "ReaderEof(" + std::to_string(e.number) + ")";
    case DecodeError::Kind::ConvertDataLink: return "ConvertDataLink";
    }
    return "?";
}

}  // namespace bacnet_codec

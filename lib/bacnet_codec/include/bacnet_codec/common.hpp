#pragma once
// Octet writer and reader, tag headers and the decoder's error record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace bacnet_codec {

// Raised for what the encoder cannot encode (the caller built an unsupported
// message or sized the buffer too small). Callers only encode supported kinds,
// so this is a programming error, caught at the thread's panic boundary.
class ContractViolation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Appends to a caller-owned buffer of fixed capacity.
class Writer {
public:
    Writer(std::uint8_t* buf, std::size_t capacity) : buf_(buf), capacity_(capacity) {}
    void push(std::uint8_t octet);
    void push(std::span<const std::uint8_t> octets);
    std::span<const std::uint8_t> written() const { return {buf_, pos_}; }
    std::size_t position() const { return pos_; }
    void patch(std::size_t at, std::uint8_t octet);

private:
    std::uint8_t* buf_;
    std::size_t capacity_;
    std::size_t pos_ = 0;
};

enum class TagClass : std::uint8_t { Application, ContextSpecific, ContextSpecificOpening, ContextSpecificClosing };
const char* tag_class_name(TagClass c);

struct Tag {
    TagClass cls = TagClass::Application;
    std::uint8_t number = 0;
    std::uint32_t value = 0;  // the length, or an application Boolean's value
    friend bool operator==(const Tag&, const Tag&) = default;
};

struct DecodeError {
    enum class Kind : std::uint8_t {
        Length, InvalidValue, InvalidVariant, Unimplemented, SegmentationNotSupported, ApduTypeNotSupported,
        ExpectedTag, ExpectedOpeningTag, TagNotSupported, TagValueInvalid, ReaderEof, ConvertDataLink
    };
    enum class UnimplementedKind : std::uint8_t {
        ConfirmedServiceChoice, UnconfirmedServiceChoice, ReadRangeValueType, ApplicationTagNumber
    };
    Kind kind = Kind::InvalidValue;
    std::string text;               // Length, InvalidValue, InvalidVariant, TagNotSupported, ExpectedTag's context
    std::uint64_t number = 0;       // Length's length, InvalidVariant's number, Unimplemented's number, ReaderEof's end
    UnimplementedKind unimplemented = UnimplementedKind::ConfirmedServiceChoice;
    Tag expected;                   // ExpectedTag
    Tag actual;                     // ExpectedTag, ExpectedOpeningTag, TagNotSupported, TagValueInvalid
};

// The debug rendering, e.g. InvalidValue("only BACNET_IP supported").
std::string to_string(const DecodeError& e);

// A decoded value or the reason it could not be decoded.
template <class T>
class Decoded {
public:
    Decoded(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
    Decoded(DecodeError error) : v_(std::move(error)) {}  // NOLINT
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const DecodeError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, DecodeError> v_;
};

// Reads received octets; every read checks the end and throws DecodeError, which
// the public decode functions turn into a Decoded error.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> octets) : data_(octets.data()), end_(octets.size()) {}
    std::size_t position() const { return pos_; }
    std::size_t end() const { return end_; }
    std::size_t remaining() const { return end_ - pos_; }
    bool at_end() const { return pos_ >= end_; }
    void set_end(std::size_t end) { end_ = end; }
    std::uint8_t read_u8();
    std::uint16_t read_u16();
    std::uint32_t read_u32();
    std::span<const std::uint8_t> read_octets(std::size_t n);
    // Big-endian unsigned or two's-complement signed of 1..8 octets.
    std::uint64_t read_unsigned(std::size_t n);
    std::int64_t read_signed(std::size_t n);
    std::span<const std::uint8_t> rest() const { return {data_ + pos_, end_ - pos_}; }

private:
    const std::uint8_t* data_;
    std::size_t end_;
    std::size_t pos_ = 0;
};

[[noreturn]] void fail(DecodeError e);
[[noreturn]] void fail_invalid(const char* text);
[[noreturn]] void fail_variant(const char* text, std::uint64_t number);

// Tag headers (clause 20.2.1 of the BACnet standard).
void write_tag(Writer& w, TagClass cls, std::uint8_t number, std::uint32_t length);
Tag read_tag(Reader& r);
Tag peek_tag(const Reader& r);
// A tag of the given class and number, else ExpectedTag with context.
Tag expect_tag(Reader& r, TagClass cls, std::uint8_t number, const char* context);
// The octets between an opening tag (already read) and its matching closing tag,
// which is consumed too.
std::span<const std::uint8_t> read_enclosed(Reader& r, std::uint8_t number, const char* context);

}  // namespace bacnet_codec

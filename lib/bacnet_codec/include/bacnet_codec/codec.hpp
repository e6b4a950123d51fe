#pragma once
// Encoding into a caller's buffer and decoding of received datagrams.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bacnet_codec/common.hpp"
#include "bacnet_codec/message.hpp"

namespace bacnet_codec {

// Appends the whole datagram (BVLL, NPDU, APDU) and patches its length.
void bacnet_encode(const DataLink& message, Writer& w);
// Never throws on bad input; the result refers to octets of the buffer.
Decoded<DataLink> bacnet_decode(std::span<const std::uint8_t> datagram);

// Primitive writers.
void write_unsigned(Writer& w, TagClass cls, std::uint8_t number, std::uint64_t value);
void write_signed(Writer& w, TagClass cls, std::uint8_t number, std::int64_t value);
void write_enumerated(Writer& w, std::uint32_t value);
void write_object_id(Writer& w, TagClass cls, std::uint8_t number, const ObjectId& id);
void write_date(Writer& w, const Date& d);
void write_time(Writer& w, const Time& t);
void write_bit_string(Writer& w, std::uint8_t context_number, const BitString& bits);
void write_time_value_list(Writer& w, const TimeValueList& list);
void write_application_value(Writer& w, const ApplicationDataValue& value);

// Primitive readers (throw DecodeError; use inside a decode).
ObjectId object_id_from_raw(std::uint32_t raw, const char* context);
ApplicationDataValue read_application_value(Reader& r, std::uint32_t property, std::uint32_t object_type);

// Walk a received list one element at a time: nullopt at the end; an element
// that does not decode gives its error, and the walk goes on where it can.
class ObjectIdWalker {
public:
    explicit ObjectIdWalker(std::span<const std::uint8_t> buf) : r_(buf) {}
    std::optional<Decoded<ObjectId>> next();

private:
    Reader r_;
    bool broken_ = false;
};

class PropertyResultWalker {
public:
    PropertyResultWalker(std::span<const std::uint8_t> buf, ObjectId object) : r_(buf), object_(object) {}
    std::optional<Decoded<PropertyResult>> next();

private:
    Reader r_;
    ObjectId object_;
    bool broken_ = false;
};

class ObjectResultWalker {
public:
    explicit ObjectResultWalker(std::span<const std::uint8_t> buf) : r_(buf) {}
    std::optional<Decoded<ObjectWithResults>> next();

private:
    Reader r_;
    bool broken_ = false;
};

// Debug renderings: the record name and its fields in declaration order.
std::string debug(const DataLink& m);
std::string debug(const ApplicationPdu& pdu);
std::string debug(const WriteProperty& wp);
std::string debug(const ApplicationDataValue& v);
std::string debug(const Decoded<DataLink>& d);

}  // namespace bacnet_codec

#include <bit>
#include <cstring>

#include "bacnet_codec/codec.hpp"
#include "bacnet_codec/names.hpp"
#include "foundation/utf8.hpp"

namespace bacnet_codec {
namespace {

using TC = TagClass;

[[noreturn]] void fail_length(const char* text, std::uint64_t n) {
    DecodeError e;
    e.kind = DecodeError::Kind::Length;
    e.text = text;
    e.number = n;
    throw e;
}

[[noreturn]] void fail_unimplemented(DecodeError::UnimplementedKind k, std::uint64_t n) {
    DecodeError e;
    e.kind = DecodeError::Kind::Unimplemented;
    e.unimplemented = k;
    e.number = n;
    throw e;
}

[[noreturn]] void fail_tag_not_supported(const char* text, const Tag& t) {
    DecodeError e;
    e.kind = DecodeError::Kind::TagNotSupported;
    e.text = text;
    e.actual = t;
    throw e;
}

std::uint64_t read_ctx_unsigned(Reader& r, std::uint8_t n, const char* context) {
    Tag t = expect_tag(r, TC::ContextSpecific, n, context);
    return r.read_unsigned(t.value);
}

ObjectId read_ctx_object_id(Reader& r, std::uint8_t n, const char* context) {
    Tag t = expect_tag(r, TC::ContextSpecific, n, context);
    if (t.value != 4) fail_length("object identifier should have length of 4", t.value);
    return object_id_from_raw(r.read_u32(), context);
}

bool next_is(const Reader& r, TC cls, std::uint8_t n) {
    if (r.at_end()) return false;
    Tag t = peek_tag(r);
    return t.cls == cls && t.number == n;
}

std::optional<std::uint32_t> read_optional_ctx(Reader& r, std::uint8_t n, const char* context) {
    if (!next_is(r, TC::ContextSpecific, n)) return std::nullopt;
    return static_cast<std::uint32_t>(read_ctx_unsigned(r, n, context));
}

std::uint64_t read_app_unsigned(Reader& r, std::uint8_t n, const char* context) {
    Tag t = expect_tag(r, TC::Application, n, context);
    return r.read_unsigned(t.value);
}

std::int32_t read_app_count(Reader& r) {
    Tag t = read_tag(r);
    if (t.cls != TC::Application || t.number != 3) {
        DecodeError e;
        e.kind = DecodeError::Kind::ExpectedTag;
        e.expected = Tag{TC::Application, 3, 0};
        e.actual = t;
        e.text = "ReadRange count tag";
        throw e;
    }
    std::int64_t count = r.read_signed(t.value);
    if (count < 0) fail_invalid("ReadRange count cannot be negative");
    return static_cast<std::int32_t>(count);
}

Date read_date_content(Reader& r) {
    Date d;
    d.year = static_cast<std::uint16_t>(r.read_u8() + 1900);
    d.month = r.read_u8();
    d.day = r.read_u8();
    d.wday = r.read_u8();
    return d;
}

Time read_time_content(Reader& r) {
    Time t;
    t.hour = r.read_u8();
    t.minute = r.read_u8();
    t.second = r.read_u8();
    t.hundredths = r.read_u8();
    return t;
}

Date read_app_date(Reader& r, const char* context) {
    Tag t = expect_tag(r, TC::Application, 10, context);
    if (t.value != 4) fail_length("date tag should have length of 4", t.value);
    return read_date_content(r);
}

Time read_app_time(Reader& r, const char* context) {
    Tag t = expect_tag(r, TC::Application, 11, context);
    if (t.value != 4) fail_length("time tag should have length of 4", t.value);
    return read_time_content(r);
}

void expect_opening(Reader& r, std::uint8_t n, const char* context) {
    expect_tag(r, TC::ContextSpecificOpening, n, context);
}

std::uint32_t error_class_from(std::uint64_t v) {
    if (v >= 8 && v <= 63) fail_variant("ErrorClass", v);
    return static_cast<std::uint32_t>(v);
}

std::uint32_t error_code_from(std::uint64_t v) {
    if (v >= 206 && v <= 255) fail_variant("ErrorCode", v);
    return static_cast<std::uint32_t>(v);
}

BitString read_ctx_bit_string(Reader& r, std::uint8_t n, const char* context) {
    Tag t = expect_tag(r, TC::ContextSpecific, n, context);
    if (t.value == 0) fail_length("bit string without its unused-bits octet", 0);
    BitString b;
    b.unused_bits = r.read_u8();
    auto bits = r.read_octets(t.value - 1);
    b.bits.assign(bits.begin(), bits.end());
    return b;
}

ConfirmedRequest decode_confirmed(Reader& r) {
    ConfirmedRequest req;
    std::uint8_t sizes = r.read_u8();
    req.max_segments = std::min<std::uint8_t>(sizes >> 4, 7);
    req.max_adpu = std::min<std::uint8_t>(sizes & 0x0F, 5);
    req.invoke_id = r.read_u8();
    std::uint8_t choice = r.read_u8();
    if (choice > 35) fail_variant("ConfirmedRequest decode ConfirmedServiceChoice", choice);
    switch (choice) {
    case 12: {
        ReadProperty rp;
        rp.object_id = read_ctx_object_id(r, 0, "ReadProperty decode object_id");
        rp.property_id = static_cast<std::uint32_t>(read_ctx_unsigned(r, 1, "ReadProperty decode property_id"));
        rp.array_index = read_optional_ctx(r, 2, "ReadProperty decode array_index");
        req.service = rp;
        break;
    }
    case 15: {
        WriteProperty wp;
        wp.object_id = read_ctx_object_id(r, 0, "WriteProperty decode object_id");
        wp.property_id = static_cast<std::uint32_t>(read_ctx_unsigned(r, 1, "WriteProperty decode property_id"));
        wp.array_index = read_optional_ctx(r, 2, "WriteProperty decode array_index");
        expect_opening(r, 3, "WriteProperty decode value");
        auto enclosed = read_enclosed(r, 3, "WriteProperty decode value");
        Reader vr(enclosed);
        wp.value = read_application_value(vr, wp.property_id, wp.object_id.object_type);
        if (auto p = read_optional_ctx(r, 4, "WriteProperty decode priority"))
            wp.priority = static_cast<std::uint8_t>(*p);
        req.service = std::move(wp);
        break;
    }
    case 14: {
        ReadPropertyMultiple rpm;
        rpm.buf = r.rest();
        req.service = std::move(rpm);
        break;
    }
    case 26: {
        ReadRange rr;
        rr.object_id = read_ctx_object_id(r, 0, "ReadRange decode object_id");
        rr.property_id = static_cast<std::uint32_t>(read_ctx_unsigned(r, 1, "ReadRange decode property_id"));
        rr.array_index = read_optional_ctx(r, 2, "ReadRange decode index");
        rr.request_type = ReadRangeAll{};
        if (!r.at_end()) {
            Tag open = read_tag(r);
            if (open.cls != TC::ContextSpecificOpening) {
                DecodeError e;
                e.kind = DecodeError::Kind::ExpectedOpeningTag;
                e.actual = open;
                throw e;
            }
            if (open.number == 3) {
                ReadRangeByPosition p;
                p.index = static_cast<std::uint32_t>(read_app_unsigned(r, 2, "ReadRange decode position"));
                p.count = read_app_count(r);
                rr.request_type = p;
            } else if (open.number == 6) {
                ReadRangeBySequence s;
                s.sequence_num = static_cast<std::uint32_t>(read_app_unsigned(r, 2, "ReadRange decode sequence"));
                s.count = read_app_count(r);
                rr.request_type = s;
            } else if (open.number == 7) {
                ReadRangeByTime t;
                t.date = read_app_date(r, "ReadRange decode date");
                t.time = read_app_time(r, "ReadRange decode time");
                t.count = read_app_count(r);
                rr.request_type = t;
            } else {
                DecodeError e;
                e.kind = DecodeError::Kind::ExpectedTag;
                e.expected = Tag{TC::ContextSpecificOpening, 3, 0};
                e.actual = open;
                e.text = "ReadRange opening tag";
                throw e;
            }
            expect_tag(r, TC::ContextSpecificClosing, open.number, "ReadRange decode closing position");
        }
        req.service = std::move(rr);
        break;
    }
    default: fail_unimplemented(DecodeError::UnimplementedKind::ConfirmedServiceChoice, choice);
    }
    return req;
}

UnconfirmedRequest decode_unconfirmed(Reader& r) {
    std::uint8_t choice = r.read_u8();
    if (choice >= 16) fail_variant("UnconfirmedRequest choice", choice);
    UnconfirmedRequest req;
    switch (choice) {
    case 0: {
        IAm iam;
        Tag t = read_tag(r);
        if (t.cls != TC::Application || t.number != 12 || t.value != 4)
            fail_invalid("expected object_id tag type for IAm device_id field");
        iam.device_id = object_id_from_raw(r.read_u32(), "IAm device_id");
        if (iam.device_id.object_type != kObjectDevice) fail_invalid("expected device object type for IAm device_id field");
        t = read_tag(r);
        if (t.cls != TC::Application || t.number != 2) fail_invalid("expected unsigned_int tag type for IAm max_apdu field");
        iam.max_apdu = static_cast<std::uint32_t>(r.read_unsigned(t.value));
        t = read_tag(r);
        if (t.cls != TC::Application || t.number != 9)
            fail_invalid("expected enumerated tag type for IAm segmentation field");
        std::uint64_t seg = r.read_unsigned(t.value);
        if (seg > 3) fail_invalid("invalid segmentation value");
        iam.segmentation = static_cast<std::uint32_t>(seg);
        t = read_tag(r);
        if (t.cls != TC::Application || t.number != 2) fail_invalid("expected unsigned_int type for IAm vendor_id field");
        std::uint64_t vendor = r.read_unsigned(t.value);
        if (vendor > 65535) fail_invalid("vendor_id out of range for IAm");
        iam.vendor_id = static_cast<std::uint16_t>(vendor);
        req.service = iam;
        break;
    }
    case 2: {
        CovNotification cov;
        cov.process_id = static_cast<std::uint32_t>(read_ctx_unsigned(r, 0, "CovNotification process_id"));
        cov.device_id = read_ctx_object_id(r, 1, "CovNotification device_id tag");
        if (cov.device_id.object_type != kObjectDevice)
            fail_invalid("expected device object type for CovNotification device_id field");
        cov.object_id = read_ctx_object_id(r, 2, "CovNotification object_id");
        cov.time_remaining_seconds = static_cast<std::uint32_t>(read_ctx_unsigned(r, 3, "CovNotification lifetime"));
        expect_opening(r, 4, "CovNotification decode list of values");
        cov.values = read_enclosed(r, 4, "CovNotification decode list of values");
        req.service = cov;
        break;
    }
    case 8: req.service = WhoIs{}; break;
    default: fail_unimplemented(DecodeError::UnimplementedKind::UnconfirmedServiceChoice, choice);
    }
    return req;
}

ComplexAck decode_complex_ack(Reader& r) {
    ComplexAck ack;
    ack.invoke_id = r.read_u8();
    std::uint8_t choice = r.read_u8();
    if (choice > 35) fail_variant("ComplexAck decode ConfirmedServiceChoice", choice);
    switch (choice) {
    case 12: {
        ReadPropertyAck rp;
        rp.object_id = read_ctx_object_id(r, 0, "ReadPropertyAck decode object_id");
        rp.property_id = static_cast<std::uint32_t>(read_ctx_unsigned(r, 1, "ReadPropertyAck decode property_id"));
        expect_opening(r, 3, "ReadPropertyAck decode data values");
        auto enclosed = read_enclosed(r, 3, "ReadPropertyAck decode data values");
        if (rp.property_id == kPropObjectList) {
            rp.property_value = ObjectIdList{{}, enclosed};
        } else {
            Reader vr(enclosed);
            rp.property_value = read_application_value(vr, rp.property_id, rp.object_id.object_type);
        }
        ack.service = std::move(rp);
        break;
    }
    case 14: {
        ReadPropertyMultipleAck rpm;
        rpm.buf = r.rest();
        ack.service = std::move(rpm);
        break;
    }
    case 26: {
        ReadRangeAck rr;
        rr.object_id = read_ctx_object_id(r, 0, "ReadRangeAck decode object_id");
        rr.property_id = static_cast<std::uint32_t>(read_ctx_unsigned(r, 1, "ReadRangeAck decode property_id"));
        rr.array_index = read_optional_ctx(r, 2, "ReadRangeAck decode array_index");
        rr.result_flags = read_ctx_bit_string(r, 3, "ReadRangeAck decode result_flag");
        rr.item_count = static_cast<std::uint32_t>(read_ctx_unsigned(r, 4, "ReadRangeAck decode item_count"));
        expect_opening(r, 5, "ReadRangeAck decode item_data");
        rr.buf = read_enclosed(r, 5, "ReadRangeAck decode item_data");
        ack.service = std::move(rr);
        break;
    }
    default: fail_unimplemented(DecodeError::UnimplementedKind::ConfirmedServiceChoice, choice);
    }
    return ack;
}

ApplicationPdu decode_apdu(Reader& r) {
    std::uint8_t first = r.read_u8();
    std::uint8_t type = first >> 4;
    if (type >= 8) fail_variant("ApduType", type);
    if ((first & 0x08) != 0) {
        Segment s;
        s.apdu_type = type;
        s.more_follows = (first & 0x04) != 0;
        s.invoke_id = r.read_u8();
        s.sequence_number = r.read_u8();
        s.window_size = r.read_u8();
        s.service_choice = r.read_u8();
        s.data = r.rest();
        return s;
    }
    if (type == 6 || type == 7) {
        DecodeError e;
        e.kind = DecodeError::Kind::ApduTypeNotSupported;
        e.number = type;
        throw e;
    }
    switch (type) {
    case 0: return decode_confirmed(r);
    case 1: return decode_unconfirmed(r);
    case 2: {
        SimpleAck a;
        a.invoke_id = r.read_u8();
        a.service_choice = r.read_u8();
        if (a.service_choice > 35) fail_variant("SimpleAck decode ConfirmedServiceChoice", a.service_choice);
        return a;
    }
    case 3: return decode_complex_ack(r);
    case 4: {
        SegmentAck a;
        a.invoke_id = r.read_u8();
        a.sequence_num = r.read_u8();
        a.proposed_window_size = r.read_u8();
        return a;
    }
    default: {
        ConfirmedBacnetError e;
        e.invoke_id = r.read_u8();
        e.service_choice = r.read_u8();
        if (e.service_choice > 35) fail_variant("ConfirmedBacnetError decode ConfirmedServiceChoice", e.service_choice);
        e.error_class = error_class_from(read_app_unsigned(r, 9, "ConfirmedBacnetError error class"));
        e.error_code = error_code_from(read_app_unsigned(r, 9, "ConfirmedBacnetError error code"));
        return e;
    }
    }
}

std::optional<Addr> read_address(Reader& r) {
    std::uint8_t len = r.read_u8();
    if (len == 0) return std::nullopt;
    if (len != 6) fail_invalid("NetworkAddress decode ip len can only be 6 or 0");
    Addr a;
    auto ip = r.read_octets(4);
    std::memcpy(a.ipv4.data(), ip.data(), 4);
    a.port = r.read_u16();
    return a;
}

DataLink decode_data_link(std::span<const std::uint8_t> datagram) {
    Reader r(datagram);
    if (r.read_u8() != 0x81) fail_invalid("only BACNET_IP supported");
    DataLink link;
    link.function = r.read_u8();
    if (link.function > 0x0B) fail_invalid("bvll function value out of range");
    std::uint16_t length = r.read_u16();
    if (length > datagram.size()) fail_length("read buffer too small to fit entire bacnet payload", length);
    if (length < 4) fail_length("read buffer too small to fit entire bacnet payload", length);
    r.set_end(length);
    if (link.function != kOriginalUnicastNpdu && link.function != kOriginalBroadcastNpdu) return link;

    NetworkPdu n;
    r.read_u8();  // version: not checked
    std::uint8_t control = r.read_u8();
    n.message_priority = static_cast<MessagePriority>(control & 0x03);
    n.expect_reply = (control & 0x04) != 0;
    if ((control & 0x20) != 0) {
        DestinationAddress d;
        d.network_address.net = r.read_u16();
        d.network_address.addr = read_address(r);
        n.dst = d;
    }
    if ((control & 0x08) != 0) {
        NetworkAddress s;
        s.net = r.read_u16();
        s.addr = read_address(r);
        n.src = s;
    }
    if (n.dst) n.dst->hop_count = r.read_u8();
    if ((control & 0x80) != 0) {
        std::uint8_t type = r.read_u8();
        if (type <= 0x13)
            n.network_message = MessageType{type};
        else
            n.network_message = CustomMessageType{type};
    } else {
        n.network_message = decode_apdu(r);
    }
    link.npdu = std::move(n);
    return link;
}

}  // namespace

ObjectId object_id_from_raw(std::uint32_t raw, const char* /*context*/) {
    // Ten bits cannot exceed 1023, so every raw identifier has a valid type.
    return ObjectId{raw >> 22, raw & 0x3FFFFF};
}

ApplicationDataValue read_application_value(Reader& r, std::uint32_t property, std::uint32_t object_type) {
    if (property == 123) {
        WeeklySchedule ws;
        for (auto& day : ws.days) {
            expect_opening(r, 0, "WeeklySchedule decode day");
            day.buf = read_enclosed(r, 0, "WeeklySchedule decode day");
        }
        return ws;
    }
    Tag t = read_tag(r);
    if (t.cls != TC::Application) fail_tag_not_supported("Expected Application tag", t);
    switch (t.number) {
    case 1: return t.value != 0;
    case 2: return r.read_unsigned(t.value);
    case 3: return r.read_signed(t.value);
    case 4: {
        if (t.value != 4) fail_length("real tag should have length of 4", t.value);
        return std::bit_cast<float>(r.read_u32());
    }
    case 5: {
        if (t.value != 8) fail_length("double tag should have length of 8", t.value);
        return std::bit_cast<double>(r.read_unsigned(8));
    }
    case 6: {
        auto o = r.read_octets(t.value);
        return OctetString{{o.begin(), o.end()}};
    }
    case 7: {
        if (t.value == 0) fail_length("character string without its character set", 0);
        std::uint8_t charset = r.read_u8();
        auto text = r.read_octets(t.value - 1);
        if (charset != 0) fail_invalid("CharacterString character set not supported");
        if (!tavik::utf8_valid(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())))
            fail_invalid("CharacterString bytes are not a valid utf8 string");
        return CharacterString{std::string(text.begin(), text.end())};
    }
    case 8: {
        if (t.value == 0) fail_length("bit string without its unused-bits octet", 0);
        BitString b;
        b.unused_bits = r.read_u8();
        auto bits = r.read_octets(t.value - 1);
        b.bits.assign(bits.begin(), bits.end());
        b.kind = property == 111 ? BitString::Kind::Status
                 : property == 131 ? BitString::Kind::LogBufferResult
                                   : BitString::Kind::Custom;
        return b;
    }
    case 9: {
        std::uint64_t v = r.read_unsigned(t.value);
        Enumerated e;
        e.value = static_cast<std::uint32_t>(v);
        switch (property) {
        case 197:
            if (v > 2) fail_variant("LoggingType", v);
            e.kind = Enumerated::Kind::LoggingType;
            break;
        case 72:
            if (v > 2) fail_variant("NotifyType", v);
            e.kind = Enumerated::Kind::NotifyType;
            break;
        case 79:
            if (v >= 1024) fail_variant("ObjectType", v);
            e.kind = Enumerated::Kind::ObjectType;
            break;
        case 117:
            if (v > 0xFFFFFFFF || units_name(static_cast<std::uint32_t>(v)) == nullptr) fail_variant("EngineeringUnits", v);
            e.kind = Enumerated::Kind::Units;
            break;
        case 36:
            if (v > 4) fail_variant("EventState", v);
            e.kind = Enumerated::Kind::EventState;
            break;
        case kPropPresentValue:
            if (object_type >= 3 && object_type <= 5) {
                if (v > 1) fail_variant("Binary", v);
                e.kind = Enumerated::Kind::Binary;
                break;
            }
            e.kind = Enumerated::Kind::Unknown;
            break;
        default: e.kind = Enumerated::Kind::Unknown; break;
        }
        return e;
    }
    case 10: {
        if (t.value != 4) fail_length("date tag should have length of 4", t.value);
        return read_date_content(r);
    }
    case 11: {
        if (t.value != 4) fail_length("time tag should have length of 4", t.value);
        return read_time_content(r);
    }
    case 12: {
        if (t.value != 4) fail_length("object identifier should have length of 4", t.value);
        return object_id_from_raw(r.read_u32(), "ApplicationDataValue decode");
    }
    default: fail_tag_not_supported("ApplicationDataValue decode", t);
    }
}

Decoded<DataLink> bacnet_decode(std::span<const std::uint8_t> datagram) {
    try {
        return decode_data_link(datagram);
    } catch (const DecodeError& e) {
        return e;
    }
}

std::optional<Decoded<ObjectId>> ObjectIdWalker::next() {
    if (broken_ || r_.at_end()) return std::nullopt;
    try {
        Tag t = read_tag(r_);
        if (t.cls == TC::Application && t.number == 12 && t.value == 4)
            return Decoded<ObjectId>(object_id_from_raw(r_.read_u32(), "ObjectIdList nex"));
        // Step over what is not an object identifier, so the rest of the list
        // can still be read.
        if ((t.cls == TC::Application && t.number != 1) || t.cls == TC::ContextSpecific) r_.read_octets(t.value);
        DecodeError e;
        e.kind = DecodeError::Kind::ExpectedTag;
        e.expected = Tag{TC::Application, 12, 4};
        e.actual = t;
        e.text = "ObjectIdList nex";
        return Decoded<ObjectId>(e);
    } catch (const DecodeError& e) {
        broken_ = true;
        return Decoded<ObjectId>(e);
    }
}

std::optional<Decoded<ObjectWithResults>> ObjectResultWalker::next() {
    if (broken_ || r_.at_end()) return std::nullopt;
    try {
        ObjectWithResults o;
        o.object_id = read_ctx_object_id(r_, 0, "ObjectWithResults decode object_id");
        expect_opening(r_, 1, "ObjectWithResults decode list of results");
        o.buf = read_enclosed(r_, 1, "ObjectWithResults decode list of results");
        return Decoded<ObjectWithResults>(std::move(o));
    } catch (const DecodeError& e) {
        broken_ = true;
        return Decoded<ObjectWithResults>(e);
    }
}

std::optional<Decoded<PropertyResult>> PropertyResultWalker::next() {
    if (broken_ || r_.at_end()) return std::nullopt;
    PropertyResult pr;
    Tag open;
    std::span<const std::uint8_t> enclosed;
    try {
        pr.id = static_cast<std::uint32_t>(read_ctx_unsigned(r_, 2, "PropertyResultList next property_id"));
        open = read_tag(r_);
        if (open.cls != TC::ContextSpecificOpening) {
            DecodeError e;
            e.kind = DecodeError::Kind::ExpectedOpeningTag;
            e.actual = open;
            throw e;
        }
        enclosed = read_enclosed(r_, open.number, "PropertyResultList next");
    } catch (const DecodeError& e) {
        broken_ = true;
        return Decoded<PropertyResult>(e);
    }
    // The element is delimited now: a bad value costs only this element.
    try {
        Reader vr(enclosed);
        if (open.number == 4) {
            if (pr.id == 130)
                pr.value = PropUndecoded{enclosed};
            else
                pr.value = read_application_value(vr, pr.id, object_.object_type);
        } else if (open.number == 5) {
            PropertyAccessError err;
            err.error_class = error_class_from(read_app_unsigned(vr, 9, "read_error error_class"));
            err.error_code = error_code_from(read_app_unsigned(vr, 9, "read_error error code"));
            pr.value = err;
        } else {
            DecodeError e;
            e.kind = DecodeError::Kind::ExpectedTag;
            e.expected = Tag{TC::ContextSpecificOpening, 4, 0};
            e.actual = open;
            e.text = "PropertyResultList next";
            throw e;
        }
        return Decoded<PropertyResult>(std::move(pr));
    } catch (const DecodeError& e) {
        return Decoded<PropertyResult>(e);
    }
}

}  // namespace bacnet_codec

/*
 * Checks the BACnet/IP codec against literal octets in both directions, plus the number-to-name
 * lookups. Encoding tests build a DataLink, write it through a Writer and compare hex. Decoding
 * tests feed hex frames to bacnet_decode and inspect the nested variants, or compare the exact
 * error text. Lists inside ReadProperty and ReadPropertyMultiple acks are read afterwards with
 * walkers, which report a bad element separately from the decode result.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bacnet_codec/codec.hpp"
#include "bacnet_codec/names.hpp"
#include "test_support/hex.hpp"

using namespace bacnet_codec;

namespace {

using tavik::test_support::hex;

// Returns just the octets written, not the whole 1440-octet buffer, so the result compares
// directly with a hex literal.
std::vector<std::uint8_t> encode(const DataLink& m) {
    std::vector<std::uint8_t> buf(1440);
    Writer w(buf.data(), buf.size());
    bacnet_encode(m, w);
    auto out = w.written();
    return {out.begin(), out.end()};
}

DataLink device_request(ConfirmedService service, std::uint8_t invoke_id) {
    NetworkPdu n;
    n.dst = DestinationAddress{NetworkAddress{5, Addr{{192, 168, 1, 20}, 47808}}, 255};
    n.expect_reply = true;
    ConfirmedRequest req;
    req.max_segments = 7;
    req.max_adpu = 4;
    req.invoke_id = invoke_id;
    req.service = std::move(service);
    n.network_message = ApplicationPdu{std::move(req)};
    return DataLink{kOriginalUnicastNpdu, std::move(n)};
}

// The NPDU must be present, so check the decode first. A different APDU kind makes std::get throw,
// which fails the test. The reference points into the message, which must outlive it.
template <class T>
const T& apdu_as(const DataLink& m) {
    return std::get<T>(std::get<ApplicationPdu>(m.npdu->network_message));
}

// A BVLL header with the right length in front of the NPDU and APDU octets.
std::vector<std::uint8_t> frame(const char* npdu_hex, std::uint8_t function = kOriginalUnicastNpdu) {
    auto body = hex(npdu_hex);
    // The length covers the four header octets too: a 9-octet body gives 13, written high octet
    // first as 00 0D.
    std::size_t len = body.size() + 4;
    std::vector<std::uint8_t> out = {0x81, function, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

// Frames from the BACnet/IP examples we build against.
TEST(Encode, GoldenFrames) {
    NetworkPdu who;
    who.dst = DestinationAddress{NetworkAddress{0xFFFF, std::nullopt}, 255};
    who.network_message = ApplicationPdu{UnconfirmedRequest{WhoIs{}}};
    // FFFF is the global broadcast network and the following 00 is an empty address, so no station
    // octets come before the hop count FF. The length 000C counts the whole 12-octet frame.
    EXPECT_EQ(encode(DataLink{kOriginalBroadcastNpdu, who}), hex("810B000C0120FFFF00FF1008"));

    // The object identifier packs the type above a 22-bit instance: (8 << 22) | 1001 is 020003E9.
    // With no array index, the frame ends right after property 76 (4C).
    EXPECT_EQ(encode(device_request(ReadProperty{ObjectId{8, 1001}, kPropObjectList, std::nullopt}, 7)),
              hex("810A001B 0124 0005 06 C0A80114 BAC0 FF 0274 07 0C 0C020003E9 194C"));

    WriteProperty wp;
    wp.object_id = ObjectId{5, 1};
    wp.property_id = kPropPresentValue;
    wp.value = Enumerated{Enumerated::Kind::Binary, 1};
    // 3E and 3F are the opening and closing tags around the value 9101. The final 4910 is priority
    // 16, written although the test sets no priority.
    EXPECT_EQ(encode(device_request(wp, 8)),
              hex("810A0021 0124 0005 06 C0A80114 BAC0 FF 0274 08 0F 0C01400001 1955 3E 9101 3F 4910"));
}

TEST(Encode, AddressingAndPrimitives) {
    // A destination with network 0 is no destination at all; a source of 0 or 65535 is not written.
    NetworkPdu n;
    n.dst = DestinationAddress{NetworkAddress{0, std::nullopt}, 255};
    n.src = NetworkAddress{65535, std::nullopt};
    n.expect_reply = true;
    n.network_message = ApplicationPdu{SimpleAck{3, 15}};
    // Control octet 04 has just the reply-expected bit, showing that neither address was written.
    EXPECT_EQ(encode(DataLink{kOriginalUnicastNpdu, n}), hex("810A0009 0104 20030F"));

    // Priorities 3 and 16 go out as given; a missing one and the out-of-range 17 both become 16
    // (hex 10).
    struct {
        std::optional<std::uint8_t> priority;
        const char* tail;
    } priorities[] = {{3, "4903"}, {std::nullopt, "4910"}, {17, "4910"}, {16, "4910"}};
    for (const auto& p : priorities) {
        WriteProperty wp{ObjectId{2, 3}, kPropPresentValue, std::nullopt, ApplicationDataValue{2.5f}, p.priority};
        auto frame = encode(device_request(wp, 1));
        // The priority is the last item of the request, so its tag 49 and its value are the final
        // two octets.
        EXPECT_EQ(std::vector<std::uint8_t>(frame.end() - 2, frame.end()), hex(p.tail));
    }

    std::uint8_t buf[32];
    // Starts a fresh Writer at the front of the shared buffer for each call and copies the result
    // out before the next call overwrites it.
    auto one = [&](auto f) {
        Writer w(buf, sizeof buf);
        f(w);
        return bytes_of(w.written());
    };
    // Zero still takes one content octet; 256 below is the first value to need two, which raises
    // the length in the tag from 1 to 2.
    EXPECT_EQ(one([](Writer& w) { write_unsigned(w, TagClass::ContextSpecific, 1, 0); }), hex("1900"));
    EXPECT_EQ(one([](Writer& w) { write_unsigned(w, TagClass::ContextSpecific, 1, 256); }), hex("1A0100"));
    EXPECT_EQ(one([](Writer& w) { write_signed(w, TagClass::Application, 3, -1); }), hex("31FF"));
    // 128 needs a leading zero octet, since 80 alone would read back as -128.
    EXPECT_EQ(one([](Writer& w) { write_signed(w, TagClass::Application, 3, 128); }), hex("320080"));
    // Length 4 counts the character set octet 00 as well as the three letters.
    EXPECT_EQ(one([](Writer& w) { write_application_value(w, CharacterString{"abc"}); }), hex("7400616263"));
    // An application-tagged boolean keeps its value in the tag's length bits, so no content octet
    // follows.
    EXPECT_EQ(one([](Writer& w) { write_application_value(w, true); }), hex("11"));
    // The first content octet is the number of unused bits, here 0, which makes the length 2 for
    // one octet of bits.
    EXPECT_EQ(one([](Writer& w) { write_application_value(w, BitString{BitString::Kind::Custom, {0xA0}, 0}); }),
              hex("8200A0"));
    // Lengths above 4 leave the tag octet: low bits 5 announce an extended length, and FE says
    // that two octets follow, 012C for 300.
    EXPECT_EQ(one([](Writer& w) { write_tag(w, TagClass::Application, 6, 300); }), hex("65FE012C"));
    // Tag number 20 does not fit in four bits, so the high nibble is F and the number follows as
    // 14.
    EXPECT_EQ(one([](Writer& w) { write_tag(w, TagClass::ContextSpecific, 20, 1); }), hex("F914"));
}

TEST(Encode, WhatCannotBeEncodedIsAContractViolation) {
    // Eight octets cannot hold the request, whose routed header alone takes more.
    std::uint8_t small[8];
    Writer w(small, sizeof small);
    EXPECT_THROW(bacnet_encode(device_request(ReadProperty{ObjectId{8, 1}, 76, std::nullopt}, 1), w),
                 ContractViolation);
    // This buffer has ample room, so the throw comes from the message content and not from lack of
    // space.
    std::uint8_t buf[64];
    Writer w2(buf, sizeof buf);
    NetworkPdu n;
    n.network_message = ApplicationPdu{ConfirmedBacnetError{}};
    EXPECT_THROW(bacnet_encode(DataLink{kOriginalUnicastNpdu, n}, w2), ContractViolation);
    Writer w3(buf, sizeof buf);
    EXPECT_THROW(bacnet_encode(DataLink{0x04, n}, w3), ContractViolation);
}

TEST(Decode, RoundTripOfEncodedRequests) {
    auto frame = encode(device_request(ReadProperty{ObjectId{8, 1001}, kPropObjectList, 3}, 9));
    auto d = bacnet_decode(frame);
    // The ASSERT checks leave the test on failure, before the lines below dereference an empty
    // result or optional.
    ASSERT_TRUE(d.ok()) << to_string(d.error());
    ASSERT_TRUE(d->npdu->dst);
    EXPECT_EQ(d->npdu->dst->network_address, (NetworkAddress{5, Addr{{192, 168, 1, 20}, 47808}}));
    const auto& req = apdu_as<ConfirmedRequest>(*d);
    EXPECT_EQ(req.invoke_id, 9);
    EXPECT_EQ(req.max_segments, 7);
    EXPECT_EQ(req.max_adpu, 4);
    const auto& rp = std::get<ReadProperty>(req.service);
    EXPECT_EQ(rp.object_id, (ObjectId{8, 1001}));
    EXPECT_EQ(rp.array_index, 3u);

    // The typed literal selects the unsigned alternative of the value variant, the same one that
    // std::get asks for after decoding.
    WriteProperty wp{ObjectId{19, 2}, kPropPresentValue, std::nullopt, ApplicationDataValue{std::uint64_t{3}}, 8};
    auto wd = bacnet_decode(encode(device_request(wp, 1)));
    ASSERT_TRUE(wd.ok());
    const auto& got = std::get<WriteProperty>(apdu_as<ConfirmedRequest>(*wd).service);
    EXPECT_EQ(std::get<std::uint64_t>(got.value), 3u);
    EXPECT_EQ(got.priority, 8);
}

// Each row breaks one rule and pins the exact error text. The 0030 row claims 48 octets but has
// 20, while 0002 claims less than its own header. APDU types 6 and 7 are recognised but
// unsupported, whereas 8 is no variant. Vendor id 011170 is 70000, beyond 16 bits. ReaderEof(7)
// gives the offset at which the octets ran out.
TEST(Decode, Refusals) {
    struct {
        const char* frame;
        const char* rendering;
    } cases[] = {
        {"820A0006 0100", "InvalidValue(\"only BACNET_IP supported\")"},
        {"810C0006 0100", "InvalidValue(\"bvll function value out of range\")"},
        {"810A0030 01000000 00000000 00000000 00000000",
         "Length((\"read buffer too small to fit entire bacnet payload\", 48))"},
        {"810A000C 0120 0005 01 05 FF 1000", "InvalidValue(\"NetworkAddress decode ip len can only be 6 or 0\")"},
        {"810A0009 0100 600107", "ApduTypeNotSupported(6)"},
        {"810A0009 0100 700107", "ApduTypeNotSupported(7)"},
        {"810A0008 0100 8001", "InvalidVariant((\"ApduType\", 8))"},
        {"810A0016 0100 1000 C4 02000001 22 0400 91 00 23 011170",
         "InvalidValue(\"vendor_id out of range for IAm\")"},
        {"810A0013 0100 1000 C4 02000001 22 0400 91 04 21 0F", "InvalidValue(\"invalid segmentation value\")"},
        {"810A0007 0100 10", "ReaderEof(7)"},
        {"810A0008 0100 1011", "InvalidVariant((\"UnconfirmedRequest choice\", 17))"},
        {"810A0008 0100 100A", "Unimplemented(UnconfirmedServiceChoice(10))"},
        {"810A0002", "Length((\"read buffer too small to fit entire bacnet payload\", 2))"},
    };
    for (const auto& c : cases) {
        auto d = bacnet_decode(hex(c.frame));
        // The row's hex is streamed into the failure message, as the loop gives no other clue to
        // which row failed.
        ASSERT_FALSE(d.ok()) << c.frame;
        EXPECT_EQ(to_string(d.error()), c.rendering) << c.frame;
    }
}

TEST(Decode, OtherLinkFunctionsAndSegments) {
    // A forwarded NPDU has no NPDU for us: an I-Am forwarded by a broadcast manager is not seen.
    auto fwd = bacnet_decode(hex("81040018 C0A80114BAC0 0120FFFF00FF 1000C4020003E9220400910021 0F"));
    ASSERT_TRUE(fwd.ok());
    EXPECT_FALSE(fwd->npdu);

    // In 3C the high nibble is APDU type 3 and the low nibble sets the segmented and more-follows
    // bits. Invoke id, sequence number, window size and service come next, leaving AABB as the
    // segment data.
    auto seg_frame = frame("0100 3C 07 00 04 0C AABB");
    auto seg = bacnet_decode(seg_frame);
    ASSERT_TRUE(seg.ok());
    const auto& s = apdu_as<Segment>(*seg);
    EXPECT_EQ(s.apdu_type, 3);
    EXPECT_TRUE(s.more_follows);
    EXPECT_EQ(bytes_of(s.data), hex("AABB"));
}

TEST(Decode, IAmFromAnotherNetwork) {
    auto d = bacnet_decode(frame("0108 0007 06 0A000001BAC0 1000 C4020003E9 220400 9103 2105", kOriginalBroadcastNpdu));
    ASSERT_TRUE(d.ok()) << to_string(d.error());
    ASSERT_TRUE(d->npdu->src);
    EXPECT_EQ(d->npdu->src->net, 7);
    const auto& iam = std::get<IAm>(apdu_as<UnconfirmedRequest>(*d).service);
    EXPECT_EQ(iam.device_id, (ObjectId{8, 1001}));
    // The content octets 0400 are 1024, high octet first.
    EXPECT_EQ(iam.max_apdu, 1024u);
    EXPECT_EQ(iam.segmentation, 3u);
    EXPECT_EQ(iam.vendor_id, 5);
}

// An enumerated value has no meaning by itself, so decoding uses the object type and property. The
// same 9101 on property 85 is Binary(On) for object type 5 but Unknown(1) for type 2. Likewise
// 913E is 62, which property 117 turns into DegreesCelsius.
TEST(Decode, ValuesTypedByProperty) {
    struct {
        const char* ack;  // ComplexACK ReadProperty of the object and property
        const char* rendering;
    } cases[] = {
        {"0C01400001 1955 3E 9101 3F", "Enumerated(Binary(On))"},
        {"0C00800001 1955 3E 9101 3F", "Enumerated(Unknown(1))"},
        {"0C00000001 1975 3E 913E 3F", "Enumerated(Units(DegreesCelsius))"},
        {"0C00000001 1975 3E 92BAC0 3F", "Enumerated(Units(StandardCubicFeetPerDay))"},
        {"0C00000001 1924 3E 9100 3F", "Enumerated(EventState(Normal))"},
        {"0C00000001 194D 3E 7506 00 68656C6C6F 3F", "CharacterString(\"hello\")"},
        {"0C00000001 1955 3E 4442280000 3F", "Real(42)"},
        {"0C00000001 196F 3E 820400 3F", "BitString(Status(CustomBitStream { bits: [0], unused_bits: 4 }))"},
    };
    for (const auto& c : cases) {
        // Common start of the acks: a plain NPDU header, then ComplexACK (30), invoke id 5 and
        // service 12 (0C). The row adds the object, property and value.
        std::string frame_hex = "0100 30 05 0C ";
        frame_hex += c.ack;
        auto body = hex(frame_hex.c_str());
        // The high length octet is fixed at 0, so a row's body must stay within 251 octets.
        std::vector<std::uint8_t> frame = {0x81, 0x0A, 0, static_cast<std::uint8_t>(body.size() + 4)};
        frame.insert(frame.end(), body.begin(), body.end());
        auto d = bacnet_decode(frame);
        ASSERT_TRUE(d.ok()) << c.ack << " " << to_string(d.error());
        const auto& ack = std::get<ReadPropertyAck>(apdu_as<ComplexAck>(*d).service);
        EXPECT_EQ(debug(std::get<ApplicationDataValue>(ack.property_value)), c.rendering) << c.ack;
    }
    // Typed values are checked during bacnet_decode itself, so one bad value fails the whole ack.
    // Units 300 (012C) is refused, although the larger 47808 (BAC0) is accepted above.
    struct {
        const char* ack;
        const char* error;
    } failing[] = {
        {"0C00000001 1975 3E 92012C 3F", "InvalidVariant((\"EngineeringUnits\", 300))"},
        {"0C00000001 194D 3E 7504 04 616263 3F", "InvalidValue(\"CharacterString character set not supported\")"},
        {"0C00000001 194D 3E 73 00 FFFE 3F", "InvalidValue(\"CharacterString bytes are not a valid utf8 string\")"},
        {"0C01400001 1955 3E 9102 3F", "InvalidVariant((\"Binary\", 2))"},
        {"0C00000001 1955 3E 00 3F", "TagNotSupported((\"ApplicationDataValue decode\", Tag { number: 0, value: 0, class: Application }))"},
        {"0C00000001 1955 3E 0900 3F", "TagNotSupported((\"Expected Application tag\", Tag { number: 0, value: 1, class: ContextSpecific }))"},
    };
    for (const auto& c : failing) {
        std::string frame_hex = "0100 30 05 0C ";
        frame_hex += c.ack;
        auto body = hex(frame_hex.c_str());
        std::vector<std::uint8_t> frame = {0x81, 0x0A, 0, static_cast<std::uint8_t>(body.size() + 4)};
        frame.insert(frame.end(), body.begin(), body.end());
        auto d = bacnet_decode(frame);
        ASSERT_FALSE(d.ok()) << c.ack;
        EXPECT_EQ(to_string(d.error()), c.error) << c.ack;
    }
}

TEST(Decode, ObjectListAndPropertyResultsWalk) {
    // ReadProperty ObjectList ack: two identifiers with an unsigned in between (skipped).
    auto list_frame = frame("0100 30 01 0C 0C020003E9 194C 3E C4020003E9 2105 C400800003 3F");
    auto d = bacnet_decode(list_frame);
    ASSERT_TRUE(d.ok()) << to_string(d.error());
    const auto& rp = std::get<ReadPropertyAck>(apdu_as<ComplexAck>(*d).service);
    // The decoded ack holds the list as raw octets; the walker decodes one identifier per call.
    ObjectIdWalker ids(std::get<ObjectIdList>(rp.property_value).buf);
    std::vector<ObjectId> good;
    int bad = 0;
    // An empty optional ends the walk, while a failed element is returned as an error and the walk
    // goes on. Here 2105 is counted as bad, and the identifier after it is still found.
    while (auto e = ids.next()) {
        if (e->ok())
            good.push_back(e->value());
        else
            ++bad;
    }
    EXPECT_EQ(good, (std::vector<ObjectId>{{8, 1001}, {2, 3}}));
    EXPECT_EQ(bad, 1);

    // RPM ack for AnalogValue 3: PresentValue 21.5, Units, an access error, then a value that fails to decode.
    auto rpm_frame = frame("0100 30 02 0E 0C00800003 1E 2955 4E 4441AC0000 4F 2975 4E 913E 4F"
                                 " 2951 5E 9102 911F 5F 291C 4E 00 4F 1F");
    // The ack decodes successfully despite its bad last value, because the property results are
    // not decoded until they are walked.
    auto m = bacnet_decode(rpm_frame);
    ASSERT_TRUE(m.ok()) << to_string(m.error());
    ObjectResultWalker objects(std::get<ReadPropertyMultipleAck>(apdu_as<ComplexAck>(*m).service).buf);
    auto obj = objects.next();
    ASSERT_TRUE(obj && obj->ok());
    EXPECT_EQ((*obj)->object_id, (ObjectId{2, 3}));
    // The object id goes along because the type of a value depends on the object as well as on the
    // property.
    PropertyResultWalker props((*obj)->buf, (*obj)->object_id);
    std::vector<std::string> seen;
    while (auto p = props.next()) {
        if (!p->ok()) {
            // The application Null (00) in the last result lands here, and the walk then ends.
            seen.push_back("error");
            continue;
        }
        // A null get_if means that the device answered with an error instead of a value, as in 5E
        // 9102 911F 5F. That is a valid result, unlike the decode failure above.
        if (const auto* v = std::get_if<ApplicationDataValue>(&(*p)->value))
            seen.push_back(std::string(property_name((*p)->id)) + "=" + debug(*v));
        else
            seen.push_back(std::string(property_name((*p)->id)) + "=access-error");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"PresentValue=Real(21.5)", "Units=Enumerated(Units(DegreesCelsius))",
                                              "OutOfService=access-error", "error"}));
    // The closing tag 1F ends the single object's list and nothing follows it, so the outer walk
    // is finished.
    EXPECT_FALSE(objects.next());
}

// Probes listed numbers, gaps and range edges. Property 491 is listed right below the reserved
// range 492 to 511, 500 lies inside it, and 194 and 600 are unlisted on either side.
TEST(Names, NumbersToNames) {
    // STREQ compares the characters; plain EXPECT_EQ on two const char* would compare addresses.
    EXPECT_STREQ(object_type_name(20), "Trendlog");
    EXPECT_EQ(object_type_full_name(2), "ObjectAnalogValue");
    EXPECT_STREQ(object_type_name(60), "Reserved");
    EXPECT_STREQ(object_type_name(200), "Proprietary");
    EXPECT_STREQ(object_type_name(2000), "Invalid");
    EXPECT_STREQ(property_name(18), "Blank1");
    EXPECT_STREQ(property_name(194), "Unknown");
    EXPECT_STREQ(property_name(500), "Reserved");
    EXPECT_STREQ(property_name(600), "Unknown");
    EXPECT_STREQ(property_name(491), "Represents");
    EXPECT_STREQ(units_name(62), "DegreesCelsius");
    EXPECT_STREQ(units_name(98), "Percent");
    EXPECT_STREQ(units_name(255), "ReservedRangeMax");
    // The units lookup has no fallback word, so an unlisted number must come back as a null
    // pointer.
    EXPECT_EQ(units_name(47813), nullptr);
    EXPECT_EQ(units_name(300), nullptr);
    // 64 is the lowest class treated as proprietary; for error codes that range starts at 256, so
    // 300 falls inside it.
    EXPECT_EQ(error_class_name(64), "Proprietary(64)");
    EXPECT_EQ(error_code_name(31), "UnknownObject");
    EXPECT_EQ(error_code_name(300), "Proprietary(300)");
    EXPECT_STREQ(confirmed_service_name(14), "ReadPropMultiple");
}

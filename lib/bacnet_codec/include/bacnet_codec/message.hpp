#pragma once
// The message model: BACnet/IP virtual link layer, network layer PDU and
// application PDUs with the services the client and a small server meet.
// Decoded lists keep a view of the receive buffer and decode one element per
// step; the buffer must outlive them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bacnet_codec/common.hpp"

namespace bacnet_codec {

inline constexpr std::uint32_t kObjectDevice = 8;
inline constexpr std::uint32_t kPropObjectList = 76;
inline constexpr std::uint32_t kPropPresentValue = 85;
inline constexpr std::uint32_t kPropAll = 8;

struct Addr {
    std::array<std::uint8_t, 4> ipv4{};
    std::uint16_t port = 0;
    friend bool operator==(const Addr&, const Addr&) = default;
};

struct NetworkAddress {
    std::uint16_t net = 0;
    std::optional<Addr> addr;
    friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;
};

struct DestinationAddress {
    NetworkAddress network_address;
    std::uint8_t hop_count = 255;
};

struct ObjectId {
    std::uint32_t object_type = 0;  // 10 bits
    std::uint32_t id = 0;           // 22 bits
    friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

struct Date {
    std::uint16_t year = 0;
    std::uint8_t month = 0, day = 0, wday = 0;
    friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
    std::uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
    friend bool operator==(const Time&, const Time&) = default;
};

struct Enumerated {
    enum class Kind : std::uint8_t { Units, Binary, ObjectType, EventState, NotifyType, LoggingType, Unknown };
    Kind kind = Kind::Unknown;
    std::uint32_t value = 0;
    friend bool operator==(const Enumerated&, const Enumerated&) = default;
};

struct BitString {
    enum class Kind : std::uint8_t { Status, LogBufferResult, Custom };
    Kind kind = Kind::Custom;
    std::vector<std::uint8_t> bits;
    std::uint8_t unused_bits = 0;
    friend bool operator==(const BitString&, const BitString&) = default;
};

struct CharacterString {
    std::string text;
    friend bool operator==(const CharacterString&, const CharacterString&) = default;
};
struct OctetString {
    std::vector<std::uint8_t> octets;
    friend bool operator==(const OctetString&, const OctetString&) = default;
};

using TimeValueValue = std::variant<bool, std::int64_t, std::uint64_t, float, double, Enumerated>;
struct TimeValue {
    Time time;
    TimeValueValue value;
};
// Entries to encode, or the undecoded octets of a received list.
struct TimeValueList {
    std::vector<TimeValue> time_values;
    std::span<const std::uint8_t> buf;
};
struct WeeklySchedule {
    std::array<TimeValueList, 7> days;  // Monday first
};

// Variant order: Boolean, Real, Double, Date, Time, ObjectId, CharacterString,
// OctetString, Enumerated, BitString, UnsignedInt, SignedInt, WeeklySchedule.
using ApplicationDataValue = std::variant<bool, float, double, Date, Time, ObjectId, CharacterString, OctetString,
                                          Enumerated, BitString, std::uint64_t, std::int64_t, WeeklySchedule>;

// Confirmed services.
struct ReadProperty {
    ObjectId object_id;
    std::uint32_t property_id = 0;
    std::optional<std::uint32_t> array_index;
};
struct ReadPropertyMultipleObject {
    ObjectId object_id;
    std::vector<std::uint32_t> property_ids;
};
struct ReadPropertyMultiple {
    std::vector<ReadPropertyMultipleObject> objects;  // to encode
    std::span<const std::uint8_t> buf;               // received specifications
};
struct WriteProperty {
    ObjectId object_id;
    std::uint32_t property_id = 0;
    std::optional<std::uint32_t> array_index;
    ApplicationDataValue value;
    std::optional<std::uint8_t> priority;
};
struct SubscribeCov {
    std::uint32_t process_id = 0;
    ObjectId object_id;
    bool issue_confirmed_notifications = false;
    std::uint32_t lifetime_seconds = 0;
};
struct ReadRangeByPosition {
    std::uint32_t index = 0;
    std::int32_t count = 0;
};
struct ReadRangeBySequence {
    std::uint32_t sequence_num = 0;
    std::int32_t count = 0;
};
struct ReadRangeByTime {
    Date date;
    Time time;
    std::int32_t count = 0;
};
struct ReadRangeAll {};
struct ReadRange {
    ObjectId object_id;
    std::uint32_t property_id = 0;
    std::optional<std::uint32_t> array_index;
    std::variant<ReadRangeByPosition, ReadRangeBySequence, ReadRangeByTime, ReadRangeAll> request_type;
};
using ConfirmedService = std::variant<ReadProperty, ReadPropertyMultiple, WriteProperty, SubscribeCov, ReadRange>;

struct ConfirmedRequest {
    std::uint8_t max_segments = 0;  // code in bits 6..4
    std::uint8_t max_adpu = 0;      // code in bits 3..0
    std::uint8_t invoke_id = 0;
    std::uint8_t sequence_num = 0;
    std::uint8_t proposed_window_size = 0;
    ConfirmedService service;
};

// Unconfirmed services.
struct WhoIs {};
struct IAm {
    ObjectId device_id;
    std::uint32_t max_apdu = 0;
    std::uint32_t segmentation = 0;
    std::uint16_t vendor_id = 0;
};
struct CovNotification {
    std::uint32_t process_id = 0;
    ObjectId device_id;
    ObjectId object_id;
    std::uint32_t time_remaining_seconds = 0;
    std::span<const std::uint8_t> values;
};
struct TimeSynchronization {
    Date date;
    Time time;
};
struct UnconfirmedRequest {
    std::variant<WhoIs, IAm, CovNotification, TimeSynchronization> service;
};

// Acknowledgements.
struct ObjectIdList {
    std::vector<ObjectId> object_ids;  // to encode
    std::span<const std::uint8_t> buf;  // received
};
struct ReadPropertyAck {
    ObjectId object_id;
    std::uint32_t property_id = 0;
    std::variant<ObjectIdList, ApplicationDataValue> property_value;
};
struct PropertyAccessError {
    std::uint32_t error_class = 0;
    std::uint32_t error_code = 0;
};
// A value left undecoded on purpose (event time stamps).
struct PropUndecoded {
    std::span<const std::uint8_t> buf;
};
struct PropertyResult {
    std::uint32_t id = 0;
    std::variant<ApplicationDataValue, PropertyAccessError, PropUndecoded> value;
};
struct ObjectWithResults {
    ObjectId object_id;
    std::vector<PropertyResult> property_results;  // to encode
    std::span<const std::uint8_t> buf;            // received
};
struct ReadPropertyMultipleAck {
    std::vector<ObjectWithResults> objects_with_results;  // to encode
    std::span<const std::uint8_t> buf;                   // received
};
struct ReadRangeItem {
    Date date;
    Time time;
    float value = 0;
    BitString status_flags;
};
struct ReadRangeAck {
    ObjectId object_id;
    std::uint32_t property_id = 0;
    std::optional<std::uint32_t> array_index;
    BitString result_flags;
    std::uint32_t item_count = 0;
    std::vector<ReadRangeItem> items;  // to encode
    std::span<const std::uint8_t> buf;  // received item data
};
struct ComplexAck {
    std::uint8_t invoke_id = 0;
    std::variant<ReadPropertyAck, ReadPropertyMultipleAck, ReadRangeAck> service;
};
struct SimpleAck {
    std::uint8_t invoke_id = 0;
    std::uint8_t service_choice = 0;
};
struct Segment {
    std::uint8_t apdu_type = 0;
    bool more_follows = false;
    std::uint8_t invoke_id = 0, sequence_number = 0, window_size = 0, service_choice = 0;
    std::span<const std::uint8_t> data;
};
struct SegmentAck {
    std::uint8_t invoke_id = 0, sequence_num = 0, proposed_window_size = 0;
};
struct ConfirmedBacnetError {
    std::uint8_t invoke_id = 0;
    std::uint8_t service_choice = 0;
    std::uint32_t error_class = 0;
    std::uint32_t error_code = 0;
};

using ApplicationPdu = std::variant<ConfirmedRequest, UnconfirmedRequest, ComplexAck, SimpleAck, Segment, SegmentAck,
                                    ConfirmedBacnetError>;

struct MessageType {
    std::uint8_t value = 0;
};
struct CustomMessageType {
    std::uint8_t value = 0;
};
using NetworkMessage = std::variant<ApplicationPdu, MessageType, CustomMessageType>;

enum class MessagePriority : std::uint8_t { Normal = 0, Urgent = 1, CriticalEquipment = 2, LifeSafety = 3 };

struct NetworkPdu {
    std::optional<NetworkAddress> src;
    std::optional<DestinationAddress> dst;
    bool expect_reply = false;
    MessagePriority message_priority = MessagePriority::Normal;
    NetworkMessage network_message;
};

inline constexpr std::uint8_t kOriginalUnicastNpdu = 0x0A;
inline constexpr std::uint8_t kOriginalBroadcastNpdu = 0x0B;

struct DataLink {
    std::uint8_t function = kOriginalUnicastNpdu;
    std::optional<NetworkPdu> npdu;
};

}  // namespace bacnet_codec

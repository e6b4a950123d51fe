#pragma once
// Requests the client sends and the model values it reads from answers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bacnet/settings.hpp"
#include "bacnet_codec/codec.hpp"
#include "json/json.hpp"

namespace tavik::bacnet {

inline constexpr std::size_t kRequestBuffer = 1440;
inline constexpr std::size_t kWhoIsBuffer = 1024;

// How a device is reached: NPDU destination and the UDP target.
struct DeviceAddress {
    std::uint16_t network = 0;
    std::optional<std::array<std::uint8_t, 4>> source_address;
    std::uint16_t source_port = 0;
    std::optional<std::array<std::uint8_t, 4>> udp_ip;
    friend bool operator==(const DeviceAddress&, const DeviceAddress&) = default;
};
DeviceAddress address_of(const BacnetDevice& d);

std::vector<std::uint8_t> build_who_is();
std::vector<std::uint8_t> build_request(const DeviceAddress& to, std::uint8_t invoke_id,
                                        bacnet_codec::ConfirmedService service);

// The objects of a list, each once, in the order of their first appearance.
std::vector<bacnet_codec::ObjectId> unique_objects(std::vector<bacnet_codec::ObjectId> ids);
// Model key of an object: type name and instance ("AnalogValue3").
std::string object_key(const bacnet_codec::ObjectId& id);
// The model value of a decoded property value.
json::Value model_value(const bacnet_codec::ApplicationDataValue& v);
// Property name -> model value for every result of a ReadPropertyMultiple answer.
json::Value property_values(std::span<const std::uint8_t> results);

}  // namespace tavik::bacnet

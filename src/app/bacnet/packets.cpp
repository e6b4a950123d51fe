/*
 * Builds the datagrams the client sends and turns decoded answers into JSON for the model.
 * Outgoing messages are assembled as nested codec structures, then written into a buffer of fixed
 * capacity. Incoming property results are walked object by object, and each value passes through
 * one type-by-type conversion. Nothing here keeps state between calls; the caller supplies the
 * invoke ID and the address.
 */
#include "bacnet/packets.hpp"

#include <unordered_set>

#include "bacnet_codec/names.hpp"

namespace tavik::bacnet {

namespace bc = bacnet_codec;

namespace {
const char* kTodo = "TODO!";

// The buffer starts at full capacity and is cut to the writer's position, so the result holds just
// the encoded bytes. It does not grow, so the capacity must cover the largest message.
std::vector<std::uint8_t> encode(const bc::DataLink& m, std::size_t capacity) {
    std::vector<std::uint8_t> buf(capacity);
    bc::Writer w(buf.data(), buf.size());
    bc::bacnet_encode(m, w);
    buf.resize(w.position());
    return buf;
}
}  // namespace

DeviceAddress address_of(const BacnetDevice& d) {
    DeviceAddress a;
    a.network = d.source_network_number;
    if (d.source_address) a.source_address = parse_ipv4(*d.source_address);
    a.source_port = d.source_port;
    if (d.udp_ip) a.udp_ip = parse_ipv4(*d.udp_ip);
    return a;
}

std::vector<std::uint8_t> build_who_is() {
    bc::NetworkPdu n;
    // Network 0xFFFF is BACnet's global broadcast, and 255 is the hop count, which routers lower
    // as they forward.
    n.dst = bc::DestinationAddress{bc::NetworkAddress{0xFFFF, std::nullopt}, 255};
    n.network_message = bc::ApplicationPdu{bc::UnconfirmedRequest{bc::WhoIs{}}};
    return encode(bc::DataLink{bc::kOriginalBroadcastNpdu, std::move(n)}, kWhoIsBuffer);
}

std::vector<std::uint8_t> build_request(const DeviceAddress& to, std::uint8_t invoke_id, bc::ConfirmedService service) {
    bc::NetworkPdu n;
    // Without a source address the destination names only the network; with one, the port goes
    // along with the four address bytes.
    bc::NetworkAddress dst{to.network, std::nullopt};
    if (to.source_address) dst.addr = bc::Addr{*to.source_address, to.source_port};
    n.dst = bc::DestinationAddress{dst, 255};
    n.expect_reply = true;
    bc::ConfirmedRequest req;
    req.max_segments = 7;  // more than 64 segments
    req.max_adpu = 4;      // 1024 octets
    req.invoke_id = invoke_id;
    req.service = std::move(service);
    n.network_message = bc::ApplicationPdu{std::move(req)};
    return encode(bc::DataLink{bc::kOriginalUnicastNpdu, std::move(n)}, kRequestBuffer);
}

// Keeps the first occurrence of each object, in the order received. The set's key holds the type
// in the upper 32 bits and the instance in the lower, so {2, 1} and {1, 2} stay distinct.
std::vector<bc::ObjectId> unique_objects(std::vector<bc::ObjectId> ids) {
    std::unordered_set<std::uint64_t> seen;
    std::vector<bc::ObjectId> out;
    out.reserve(ids.size());
    for (const auto& id : ids)
        if (seen.insert((std::uint64_t{id.object_type} << 32) | id.id).second) out.push_back(id);
    return out;
}

std::string object_key(const bc::ObjectId& id) { return bc::object_type_name(id.object_type) + std::to_string(id.id); }

json::Value model_value(const bc::ApplicationDataValue& v) {
    return std::visit(
        [](const auto& x) -> json::Value {
            using V = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<V, bool>) {
                return x;
            } else if constexpr (std::is_same_v<V, float>) {
                // Widening keeps the float's exact value, so 2.5 stays 2.5 but 0.1 shows extra
                // digits.
                return static_cast<double>(x);
            } else if constexpr (std::is_same_v<V, double>) {
                return x;
            } else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::int64_t>) {
                return x;
            } else if constexpr (std::is_same_v<V, bc::CharacterString>) {
                return x.text;
            } else if constexpr (std::is_same_v<V, bc::ObjectId>) {
                return object_key(x);
            } else if constexpr (std::is_same_v<V, bc::Enumerated>) {
                switch (x.kind) {
                case bc::Enumerated::Kind::Units: return bc::units_name(x.value);
                // Only 1 becomes true; any other number reads as false.
                case bc::Enumerated::Kind::Binary: return x.value == 1;
                case bc::Enumerated::Kind::ObjectType: return bc::object_type_name(x.value);
                case bc::Enumerated::Kind::EventState: return bc::event_state_name(x.value);
                default: return kTodo;
                }
            } else {
                return kTodo;
            }
        },
        v);
}

json::Value property_values(std::span<const std::uint8_t> results) {
    json::Value out = json::Value::object();
    bc::ObjectResultWalker objects(results);
    while (auto object = objects.next()) {
        if (!object->ok()) continue;
        bc::PropertyResultWalker props((*object)->buf, (*object)->object_id);
        while (auto p = props.next()) {
            // A property that does not decode is left out; the walk goes on.
            if (!p->ok()) continue;
            const auto& r = p->value();
            // The placeholder stays when the result carries something other than an application
            // value.
            json::Value v = kTodo;
            if (const auto* value = std::get_if<bc::ApplicationDataValue>(&r.value)) v = model_value(*value);
            // Keys are property names without the object, so if two results share a name, the
            // later one replaces the earlier.
            out[bc::property_name(r.id)] = std::move(v);
        }
    }
    return out;
}

}  // namespace tavik::bacnet

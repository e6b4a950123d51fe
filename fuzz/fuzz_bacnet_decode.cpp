// The BACnet/IP decoder and its list walkers on any datagram: errors are
// values, never a read past the buffer.
#include <cstdint>
#include <vector>

#include "bacnet_codec/codec.hpp"

namespace bc = bacnet_codec;

namespace {
void walk_values(std::span<const std::uint8_t> buf) {
    bc::ObjectResultWalker objects(buf);
    while (auto o = objects.next()) {
        if (!o->ok()) continue;
        bc::PropertyResultWalker props((*o)->buf, (*o)->object_id);
        while (auto p = props.next())
            if (p->ok())
                if (const auto* v = std::get_if<bc::ApplicationDataValue>(&(*p)->value)) (void)bc::debug(*v);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> copy(data, data + size);  // exact size, so overreads are caught
    auto d = bc::bacnet_decode(copy);
    (void)bc::debug(d);
    if (!d.ok() || !d->npdu) return 0;
    const auto* apdu = std::get_if<bc::ApplicationPdu>(&d->npdu->network_message);
    if (apdu == nullptr) return 0;
    if (const auto* ack = std::get_if<bc::ComplexAck>(apdu)) {
        if (const auto* rp = std::get_if<bc::ReadPropertyAck>(&ack->service)) {
            if (const auto* list = std::get_if<bc::ObjectIdList>(&rp->property_value)) {
                bc::ObjectIdWalker ids(list->buf);
                while (ids.next()) {
                }
            }
        } else if (const auto* rpm = std::get_if<bc::ReadPropertyMultipleAck>(&ack->service)) {
            walk_values(rpm->buf);
        }
    }
    return 0;
}

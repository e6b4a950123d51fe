// Encode and decode cost of the messages the BACnet client exchanges most.
#include <benchmark/benchmark.h>

#include <vector>

#include "bacnet_codec/codec.hpp"

namespace bc = bacnet_codec;

namespace {

bc::DataLink request(bc::ConfirmedService service) {
    bc::NetworkPdu n;
    n.dst = bc::DestinationAddress{bc::NetworkAddress{5, bc::Addr{{192, 168, 1, 20}, 47808}}, 255};
    n.expect_reply = true;
    bc::ConfirmedRequest req{7, 4, 9, 0, 0, std::move(service)};
    n.network_message = bc::ApplicationPdu{std::move(req)};
    return bc::DataLink{bc::kOriginalUnicastNpdu, std::move(n)};
}

std::vector<std::uint8_t> encode(const bc::DataLink& m) {
    std::vector<std::uint8_t> buf(1440);
    bc::Writer w(buf.data(), buf.size());
    bc::bacnet_encode(m, w);
    buf.resize(w.position());
    return buf;
}

std::vector<std::uint8_t> answer(bc::ComplexAck ack) {
    bc::NetworkPdu n;
    n.network_message = bc::ApplicationPdu{std::move(ack)};
    return encode(bc::DataLink{bc::kOriginalUnicastNpdu, std::move(n)});
}

void BM_EncodeReadProperty(benchmark::State& state) {
    auto m = request(bc::ReadProperty{bc::ObjectId{2, 3}, bc::kPropPresentValue, std::nullopt});
    std::uint8_t buf[1440];
    for (auto _ : state) {
        bc::Writer w(buf, sizeof buf);
        bc::bacnet_encode(m, w);
        benchmark::DoNotOptimize(w.position());
    }
}
BENCHMARK(BM_EncodeReadProperty);

void BM_DecodeReadPropertyAnswer(benchmark::State& state) {
    auto frame = answer(bc::ComplexAck{9, bc::ReadPropertyAck{bc::ObjectId{2, 3}, bc::kPropPresentValue,
                                                              bc::ApplicationDataValue{21.5f}}});
    for (auto _ : state) {
        auto d = bc::bacnet_decode(frame);
        benchmark::DoNotOptimize(d.ok());
    }
}
BENCHMARK(BM_DecodeReadPropertyAnswer);

// A ReadPropertyMultiple answer of 10 properties, decoded and walked.
void BM_DecodeReadPropertyMultipleAnswer(benchmark::State& state) {
    bc::ObjectWithResults o;
    o.object_id = bc::ObjectId{2, 3};
    for (std::uint32_t p : {85u, 77u, 79u, 36u, 117u, 75u, 81u, 103u, 104u, 28u}) {
        bc::PropertyResult r;
        r.id = p;
        if (p == 85)
            r.value = bc::ApplicationDataValue{21.5f};
        else if (p == 77)
            r.value = bc::ApplicationDataValue{bc::CharacterString{"Supply temperature"}};
        else
            r.value = bc::ApplicationDataValue{std::uint64_t{p}};
        o.property_results.push_back(std::move(r));
    }
    auto frame = answer(bc::ComplexAck{9, bc::ReadPropertyMultipleAck{{o}, {}}});
    for (auto _ : state) {
        auto d = bc::bacnet_decode(frame);
        const auto& ack = std::get<bc::ComplexAck>(std::get<bc::ApplicationPdu>(d->npdu->network_message));
        bc::ObjectResultWalker objects(std::get<bc::ReadPropertyMultipleAck>(ack.service).buf);
        int n = 0;
        while (auto obj = objects.next()) {
            bc::PropertyResultWalker props((*obj)->buf, (*obj)->object_id);
            while (auto p = props.next()) n += p->ok();
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_DecodeReadPropertyMultipleAnswer);

}  // namespace

BENCHMARK_MAIN();

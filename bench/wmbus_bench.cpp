// One heat meter telegram (10 records, 4 encrypted blocks) through what the
// channel does with it: cut from the module's frame, parsed, decrypted in
// security mode 5 or 7, and its records decoded and merged into the reading.
#include <benchmark/benchmark.h>

#include "mbus/decode.hpp"
#include "wmbus/crypto.hpp"
#include "wmbus/frame.hpp"
#include "wmbus/telegram.hpp"

using namespace tavik::wmbus;

namespace {

Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

constexpr const char* kKey = "000102030405060708090A0B0C0D0E0F";
// Made by tests/blackbox/wmbus_telegrams.py: KAM 12345678, water, key kKey.
const Bytes kMode5Frame = hex(
    "6851442D2C785634121B077A42004005D269189A33067B336FFA99E2C43A833D717AD018C8FAB6A2E925EEC4022F06CB2B0028D9AD"
    "F061BE0782F1B9E22E7C2DEB274D85EC63A54F7959768A1FEE74B85B134716");
const Bytes kMode7 = hex(
    "60442D2C785634121B07900F002C252301000064B556B7A1EB427F7A4200400710B68C24FA6124E19ACAC8C5894DAC335E89888299"
    "9FC1D5AB6FCE8359F26D574816C5473D059DDF1CB0F0DAD0BEBECC4B7C240C44FFDC114A769C8B207103A866");

void run(benchmark::State& state, const Bytes& telegram) {
    for (auto _ : state) {
        auto parsed = wmbus_parse_telegram(telegram);
        auto payload = wmbus_decrypt(*parsed, telegram, kKey);
        if (!payload) {
            state.SkipWithError("not decrypted");
            return;
        }
        auto page = tavik::mbus::mbus_decode_records(
            *payload, tavik::mbus::MbusLinkIdentity{parsed->identity.identification, parsed->identity.manufacturer,
                                                    parsed->identity.version, parsed->identity.device_type});
        if (!page) {
            state.SkipWithError("not decoded");
            return;
        }
        auto reading = tavik::mbus::mbus_merge_pages({*page});
        benchmark::DoNotOptimize(reading);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FrameCut(benchmark::State& state) {
    for (auto _ : state) {
        Bytes buffer = kMode5Frame;
        auto frame = wmbus_take_frame(buffer);
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Mode5Decode(benchmark::State& state) {
    Bytes buffer = kMode5Frame;
    run(state, wmbus_take_frame(buffer)->telegram);
}

void BM_Mode7Decode(benchmark::State& state) { run(state, kMode7); }

}  // namespace

BENCHMARK(BM_FrameCut);
BENCHMARK(BM_Mode5Decode);
BENCHMARK(BM_Mode7Decode);
BENCHMARK_MAIN();

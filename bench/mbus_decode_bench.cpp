// Decoding a full M-Bus reply as the poll does it: the receive assembler judges
// a 250-byte RSP_UD with 30 data records, the records are decoded and merged
// into the reading that is published.
#include <benchmark/benchmark.h>

#include "mbus/decode.hpp"
#include "mbus/frame.hpp"

using namespace tavik::mbus;

namespace {

// 30 records of the kinds heat and water meters send, padded with idle
// fillers to a 250-byte frame.
std::vector<uint8_t> reply_frame() {
    std::vector<uint8_t> user = {0x72, 0x78, 0x56, 0x34, 0x12, 0x24, 0x40, 0x01, 0x04, 0x55, 0x00, 0x00, 0x00};
    const std::vector<std::vector<uint8_t>> records = {
        {0x04, 0x06, 0xD2, 0x04, 0x00, 0x00},        // energy
        {0x0C, 0x13, 0x78, 0x56, 0x34, 0x12},        // volume, BCD
        {0x02, 0x5A, 0x5E, 0x01},                    // flow temperature
        {0x02, 0x5E, 0x2C, 0x01},                    // return temperature
        {0x02, 0x61, 0x32, 0x00},                    // temperature difference
        {0x04, 0x2B, 0x10, 0x27, 0x00, 0x00},        // power
        {0x04, 0x3B, 0x13, 0x01, 0x00, 0x00},        // volume flow
        {0x04, 0x6D, 0x05, 0x0E, 0x07, 0x33},        // date and time
        {0x44, 0x06, 0x10, 0x04, 0x00, 0x00},        // energy, storage 1
        {0x42, 0x6C, 0x07, 0x33},                    // date, storage 1
    };
    for (int i = 0; i < 30; ++i) {
        const auto& r = records[static_cast<std::size_t>(i) % records.size()];
        user.insert(user.end(), r.begin(), r.end());
    }
    while (user.size() < 242) user.push_back(0x2F);
    return mbus_long_frame(0x08, 0x01, user);
}

void BM_DecodeReply(benchmark::State& state) {
    const auto frame = reply_frame();
    if (frame.size() != 250) state.SkipWithError("frame is not 250 bytes");
    for (auto _ : state) {
        MbusRxAssembler rx;
        rx.feed(frame);
        const auto& f = rx.frame();
        auto page = mbus_decode_records(std::span<const uint8_t>(f).subspan(6, f.size() - 8));
        auto reading = mbus_merge_pages({std::move(*page)});
        benchmark::DoNotOptimize(reading);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 250);
}
BENCHMARK(BM_DecodeReply);

void BM_DecodeRecordsOnly(benchmark::State& state) {
    const auto frame = reply_frame();
    const auto user = std::span<const uint8_t>(frame).subspan(6, frame.size() - 8);
    for (auto _ : state) benchmark::DoNotOptimize(mbus_decode_records(user));
}
BENCHMARK(BM_DecodeRecordsOnly);

}  // namespace

BENCHMARK_MAIN();

// Throughput of the Modbus codec on the paths a bus thread runs for every poll:
// judging an RTU answer, checking it against its request, decoding registers.
#include <benchmark/benchmark.h>

#include "foundation/crc16.hpp"
#include "modbus_core/pdu.hpp"
#include "modbus_core/register_value.hpp"
#include "modbus_core/rtu.hpp"

using namespace tavik::modbus;

namespace {

// An answer of n holding registers from unit 1 (built once, outside the timing).
std::vector<uint8_t> answer(uint16_t n) {
    std::vector<uint8_t> pdu{0x03, static_cast<uint8_t>(2 * n)};
    for (uint16_t i = 0; i < n; ++i) {
        pdu.push_back(static_cast<uint8_t>(i >> 8));
        pdu.push_back(static_cast<uint8_t>(i));
    }
    return build_rtu_frame(1, pdu);
}

void BM_Crc16(benchmark::State& state) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0xA5);
    for (auto _ : state) benchmark::DoNotOptimize(tavik::crc16_modbus(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(8)->Arg(256);

// Whole answer at once: frame check, then the PDU checked against its request.
void BM_RtuAnswerParse(benchmark::State& state) {
    const auto n = static_cast<uint16_t>(state.range(0));
    const auto frame = answer(n);
    const Request request = *make_read_request(FunctionCode::ReadHoldingRegisters, 0, n);
    for (auto _ : state) {
        auto verdict = check_rtu_response(frame, 1, 0x03);
        auto response = parse_response_pdu(request, rtu_pdu(std::span(frame).first(verdict.length)));
        benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_RtuAnswerParse)->Arg(2)->Arg(125);

// The worst case of a serial line: the answer judged again after every byte.
void BM_RtuAnswerByteByByte(benchmark::State& state) {
    const auto frame = answer(static_cast<uint16_t>(state.range(0)));
    for (auto _ : state) {
        for (std::size_t i = 1; i <= frame.size(); ++i)
            benchmark::DoNotOptimize(check_rtu_response(std::span(frame).first(i), 1, 0x03));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_RtuAnswerByteByByte)->Arg(2)->Arg(125);

void BM_DecodeRegisterValue(benchmark::State& state) {
    const auto type = static_cast<DataType>(state.range(0));
    const std::vector<uint16_t> regs{0x3FC0, 0x0000, 0x1234, 0x5678};
    for (auto _ : state) benchmark::DoNotOptimize(decode_register_value(regs, ByteOrder::WordByteSwap, type));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeRegisterValue)
    ->Arg(static_cast<int>(DataType::UInt16))
    ->Arg(static_cast<int>(DataType::Float))
    ->Arg(static_cast<int>(DataType::Int64));

void BM_DecodeToJson(benchmark::State& state) {
    const std::vector<uint16_t> regs{0x3DCC, 0xCCCD};
    for (auto _ : state)
        benchmark::DoNotOptimize(register_value_to_json(decode_register_value(regs, ByteOrder::BigEndian, DataType::Float)));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeToJson);

void BM_HexBlockToJson(benchmark::State& state) {
    const std::vector<uint16_t> regs(123, 0xBEEF);
    for (auto _ : state)
        benchmark::DoNotOptimize(register_value_to_json(decode_register_value(regs, ByteOrder::BigEndian, DataType::Hex)));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HexBlockToJson);

}  // namespace

BENCHMARK_MAIN();

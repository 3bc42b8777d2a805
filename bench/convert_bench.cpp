// Row value conversion both ways, per type code: ValToBinaryAs as the row
// append uses it, the decoder from GetConverter as a read applies it, and
// InterfaceToType on a client number. kRows values per iteration.

#include <vector>

#include "alloc_counter.h"
#include "common/convert.h"

namespace {

using namespace vel;
constexpr size_t kRows = 1000;
const ConvertT kConv(ByteOrder::BigEndian);

// A value of the series type, as a client would send it.
Value Sample(int64_t typ, size_t i) {
  Value in = typ == karo::STRING ? Value::Str("ok") : Value::F64(static_cast<double>(i % 100) + 0.5);
  return kConv.InterfaceToType(typ, in).value();
}

void BM_Encode(benchmark::State& state) {
  const int64_t typ = state.range(0);
  std::vector<Value> vals;
  for (size_t i = 0; i < kRows; ++i) vals.push_back(Sample(typ, i));
  uint8_t out[8];
  uint64_t start = bench::g_allocs.load();
  for (auto _ : state)
    for (const Value& v : vals) {
      Error e = kConv.ValToBinaryAs(v, out);
      benchmark::DoNotOptimize(out);
      benchmark::DoNotOptimize(e.ok());
    }
  bench::ReportAllocs(state, start);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_Decode(benchmark::State& state) {
  const int64_t typ = state.range(0);
  std::vector<uint8_t> rows(kRows * 8);
  for (size_t i = 0; i < kRows; ++i) (void)kConv.ValToBinaryAs(Sample(typ, i), {&rows[i * 8], 8});
  std::vector<Value> out(kRows);
  uint64_t start = bench::g_allocs.load();
  for (auto _ : state) {
    Decoder d = kConv.GetConverter(typ);  // once per read
    for (size_t i = 0; i < kRows; ++i) out[i] = d(&rows[i * 8], 8);
    benchmark::DoNotOptimize(out.data());
  }
  bench::ReportAllocs(state, start);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_InterfaceToType(benchmark::State& state) {
  const int64_t typ = state.range(0);
  const Value in = typ == karo::STRING ? Value::Str("ok") : Value::F64(42.5);
  uint64_t start = bench::g_allocs.load();
  for (auto _ : state)
    for (size_t i = 0; i < kRows; ++i) benchmark::DoNotOptimize(kConv.InterfaceToType(typ, in));
  bench::ReportAllocs(state, start);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

// Every type code with a decoder.
void Types(benchmark::internal::Benchmark* b) {
  b->DenseRange(karo::BOOL, karo::LREAL)->Arg(karo::STRING)->Arg(karo::CHAR)->Arg(karo::BYTE);
}

BENCHMARK(BM_Encode)->Apply(Types);
BENCHMARK(BM_Decode)->Apply(Types);
BENCHMARK(BM_InterfaceToType)->Apply(Types);

}  // namespace

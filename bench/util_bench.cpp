/*
 * Times the X25 checksum over 32 and 4096 bytes, and one Less call on two floats; inputs are built
 * before the timed loops.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/compare.h"
#include "common/crc.h"

namespace {

// A continuation point is 20 to 35 bytes.
void BM_CrcX25(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  // The cast keeps the low eight bits: i = 9 gives 279, stored as 23.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  for (auto _ : state) benchmark::DoNotOptimize(vel::CalculateCRC(vel::X25, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CrcX25)->Arg(32)->Arg(4096);

void BM_LessF64(benchmark::State& state) {
  const vel::Value a = vel::Value::F64(1.5), b = vel::Value::F64(2.5);
  for (auto _ : state) benchmark::DoNotOptimize(vel::Less(a, b));
}
BENCHMARK(BM_LessF64);

}  // namespace

// Block-index file save and load for many series (target: a load of 100 000
// series well under a second), and the integer map and index cache per
// operation (no allocation in steady state).

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/int_map.h"
#include "engine/blocks/uni_cache.h"

namespace {

using namespace vel;
using namespace vel::engine;

// The folder is made on the first call and shared by the save and load runs; their stems begin
// with "save" and "load", so neither touches the other's files.
vel::bench::ScratchFolder& Dir() {
  static vel::bench::ScratchFolder f("index-bench");
  return f;
}

// A map of n series with one sub-index each, as a base of short series has.
std::unique_ptr<MapIndexBlockT> Filled(const std::string& stem, int64_t n) {
  auto map = std::make_unique<MapIndexBlockT>();
  if (map->Open(stem)) return nullptr;
  for (int64_t id = 1; id <= n; ++id) {
    BlockIndexFields f;
    f.Count = 3;
    f.RowCount = 500;
    // S rises with id while E falls: for n = 100000, series 1 gets S 4050 and E 405000000, and
    // series 100000 gets the same two swapped.
    f.S = id * 4050;
    f.E = (n - id + 1) * 4050;
    f.Min = id * 1000;
    f.Max = id * 1000 + 999;
    // The sub-index repeats the series' own bounds, and must be filled before f is moved from in
    // the Store call.
    f.subIndex.push_back({3, f.S, f.E, f.Min, f.Max});
    map->Store(id, std::make_shared<BlockIndexT>(id, std::move(f)));
  }
  return map;
}

void BM_BmiSave(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string stem = Dir().root + "save" + std::to_string(n);
  auto map = Filled(stem, n);
  if (!map) return state.SkipWithError("open failed");
  for (auto _ : state) {
    // Nothing is stored between iterations, so the map is marked changed by hand before each Save.
    map->MarkChanged();
    if (Error e = map->Save()) return state.SkipWithError(e.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(stem + ".bmi"));
}
BENCHMARK(BM_BmiSave)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BmiLoad(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string stem = Dir().root + "load" + std::to_string(n);
  {
    // The inner scope ends the filled map's life before the timed loads. Close gives a true value
    // on failure, and the null test must come before it.
    auto map = Filled(stem, n);
    if (!map || map->Close()) return state.SkipWithError("save failed");
  }
  for (auto _ : state) {
    // A new map each time, so its construction and teardown are timed along with Open.
    MapIndexBlockT map;
    if (Error e = map.Open(stem)) return state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(map.Len());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(stem + ".bmi"));
}
BENCHMARK(BM_BmiLoad)->Arg(100000)->Unit(benchmark::kMillisecond);

std::vector<int64_t> RandomKeys(size_t n) {
  // The fixed seed gives the same keys in every run; casting the unsigned draws to int64_t makes
  // about half of them negative.
  std::mt19937_64 rng(1);
  std::vector<int64_t> keys(n);
  for (auto& k : keys) k = static_cast<int64_t>(rng());
  return keys;
}

// The first-block cache's map, holding `keys`.
intmap::Map MapOf(const std::vector<int64_t>& keys) {
  auto m = std::move(intmap::Map::New(1000, 0.6).value());
  for (size_t i = 0; i < keys.size(); ++i) m.Put(keys[i], static_cast<int64_t>(i));
  return m;
}

void BM_IntMapGet(benchmark::State& state) {
  auto keys = RandomKeys(1000);
  auto m = MapOf(keys);
  size_t i = 0;
  // Taken after the keys and the map are built, so their allocations stay out of the count.
  const uint64_t start = bench::g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Get(keys[i]));
    i = (i + 1) % keys.size();
  }
  bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntMapGet);

// Replacing values and deleting and re-adding keys of a map at its size.
void BM_IntMapPutDel(benchmark::State& state) {
  auto keys = RandomKeys(1000);
  auto m = MapOf(keys);
  size_t i = 0;
  const uint64_t start = bench::g_allocs.load();
  for (auto _ : state) {
    // With the delete first, the Put adds the key anew and the map holds the same keys after each
    // iteration. The two calls are why items count double below.
    m.Del(keys[i]);
    m.Put(keys[i], static_cast<int64_t>(i));
    i = (i + 1) % keys.size();
  }
  bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_IntMapPutDel);

// Filling a fresh map, growth included.
void BM_IntMapFill(benchmark::State& state) {
  auto keys = RandomKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(MapOf(keys).Size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IntMapFill)->Arg(100000);

struct Item {
  int64_t id, offset, next, min, max;
};

// A cache at capacity fed new keys: every Put evicts.
void BM_UniCachePutEvict(benchmark::State& state) {
  UniCacheT<Item> c(1000);
  int64_t k = 0;
  // k outlives this loop and stands at 1000, so the timed Puts go on with keys not used before.
  for (; k < 1000; ++k) c.Put(k, Item{1, k, k + 1, k, k});
  const uint64_t start = bench::g_allocs.load();
  for (auto _ : state) {
    c.Put(k, Item{1, k, k + 1, k, k});
    ++k;
  }
  bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniCachePutEvict);

void BM_UniCacheGet(benchmark::State& state) {
  UniCacheT<Item> c(1000);
  for (int64_t k = 0; k < 1000; ++k) c.Put(k, Item{1, k, k + 1, k, k});
  int64_t k = 0;
  const uint64_t start = bench::g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Get(k));
    // 7 shares no factor with 1000, so the walk touches all 1000 keys before repeating: 994 is
    // followed by 1. Each key asked for was put in above.
    k = (k + 7) % 1000;
  }
  bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniCacheGet);

}  // namespace

// Configuration store: cache operations, insert, select by key, select with a
// where-condition over 10 000 documents, update.
//
// Documents go to a folder below VELMAR_TEST_ROOT (default /opt/velmar-test),
// removed at exit. Inserts and updates flush every document to disk, so they
// measure the disk as much as the store.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "alloc_counter.h"
#include "store/cache.h"
#include "store/requests.h"
#include "store/vellum.h"

namespace {

using namespace vel;
using namespace vel::store;

constexpr int kDocs = 10000;

// One store for the whole run, with a collection "big" of kDocs documents
// written straight to disk (no flush) so that set-up stays fast.
struct Fixture {
  std::string root;
  std::unique_ptr<VellumT> db;

  Fixture() {
    const char* base = std::getenv("VELMAR_TEST_ROOT");
    root = std::string(base && *base ? base : "/opt/velmar-test") + "/store-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(root + "/big");
    for (int i = 0; i < kDocs; ++i) {
      std::ofstream f(root + "/big/" + std::to_string(i));
      f << "{\n  \"id\": " << i << ",\n  \"name\": \"tag" << i << "\",\n  \"n\": " << i % 100
        << ",\n  \"looping\": {\n    \"type\": 1,\n    \"lt\": \"1d\"\n  },\n  \"comment\": \"x\"\n}";
    }
    OptionsT o;
    o.Opt.PK = "id";
    o.Opt.Ident = true;
    db = VellumT::Open(root + "/main.cfg", o).value();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_CacheGet(benchmark::State& state) {
  CacheT<NameList> c(1000);
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("/srv/velmar/cfg/grp/plant" + std::to_string(i) + "/.g17");
  for (const auto& k : keys) c.Put(k, std::make_shared<const std::vector<std::string>>());
  size_t i = 0;
  const uint64_t start = bench::g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Get(keys[i]));
    i = (i + 1) % keys.size();
  }
  bench::ReportAllocs(state, start);
}
BENCHMARK(BM_CacheGet);

void BM_CachePutEvicting(benchmark::State& state) {
  CacheT<int> c(1000);
  std::vector<std::string> keys;
  for (int i = 0; i < 4000; ++i) keys.push_back("/srv/velmar/cfg/bases/plant" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    c.Put(keys[i], 1);
    i = (i + 1) % keys.size();
  }
}
BENCHMARK(BM_CachePutEvicting);

void BM_Insert(benchmark::State& state) {
  Fixture& f = F();
  static int next = 0;
  for (auto _ : state) {
    ValueMap doc{{"id", Value::I64(next++)}, {"name", Value::Str("inserted")}, {"n", Value::F64(1)}};
    if (Error e = f.db->NewInsert().To("ins").Insert(doc)) state.SkipWithError(e.Text().c_str());
  }
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMicrosecond);

void BM_SelectByKey(benchmark::State& state) {
  Fixture& f = F();
  (void)f.db->NewSelect().From("big").PKs({"42"}).Select();  // cached from now on
  for (auto _ : state) {
    auto r = f.db->NewSelect().From("big").PKs({"42"}).Select();
    if (!r || r->size() != 1) state.SkipWithError("select by key failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SelectByKey);

// 10 000 documents through a cache of 1000: nearly every document is read and
// decoded from the file again.
void BM_SelectWhere10k(benchmark::State& state) {
  Fixture& f = F();
  size_t found = 0;
  for (auto _ : state) {
    auto r = f.db->NewSelect().From("big").Where("$n >= 90 AND $name =~ /^tag/").Select();
    if (!r) state.SkipWithError(r.error().Text().c_str());
    else found = r->size();
  }
  if (found != kDocs / 10) state.SkipWithError("wrong number of matches");
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_SelectWhere10k)->Unit(benchmark::kMillisecond);

// The same over a collection that fits the cache: no file is read.
void BM_SelectWhereCached1k(benchmark::State& state) {
  Fixture& f = F();
  std::vector<std::string> keys;
  for (int i = 0; i < 900; ++i) keys.push_back(std::to_string(i));
  (void)f.db->NewSelect().From("big").PKs(keys).Select();
  for (auto _ : state) {
    auto r = f.db->NewSelect().From("big").PKs(keys).Where("$n >= 90").Select();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_SelectWhereCached1k)->Unit(benchmark::kMicrosecond);

void BM_Update(benchmark::State& state) {
  Fixture& f = F();
  double n = 0;
  for (auto _ : state) {
    Error e = f.db->NewUpdate().To("big").PKs({"7"}).FieldSet({{"n", Value::F64(n++)}}).Update();
    if (e) state.SkipWithError(e.Text().c_str());
  }
}
BENCHMARK(BM_Update)->Unit(benchmark::kMicrosecond);

}  // namespace

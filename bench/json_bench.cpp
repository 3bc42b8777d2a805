/*
 * Times building and parsing a JSON array of 10 000 objects. The write run keeps one writer,
 * clears it at the start of each pass, and reports the last document's size times the passes. The
 * parse run builds its text once before timing, with three fields per object instead of four, and
 * looks only at whether parsing succeeded.
 */
#include <benchmark/benchmark.h>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace {

// A reply-sized document: 10 000 small records.
void BM_JsonWriteSmallObjects(benchmark::State& state) {
  vel::JsonWriter w;
  size_t bytes = 0;
  for (auto _ : state) {
    w.Clear();
    w.BeginArray();
    for (int64_t i = 0; i < 10000; ++i) {
      w.BeginObject();
      w.Key("Time"), w.Int(1700000000000000000 + i);
      w.Key("Value"), w.Double(static_cast<double>(i) * 0.25);
      w.Key("Name"), w.String("series <a>");
      w.Key("Q"), w.Uint(192);
      w.EndObject();
    }
    w.EndArray();
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_JsonWriteSmallObjects);

void BM_JsonParseSmallObjects(benchmark::State& state) {
  vel::JsonWriter w;
  w.BeginArray();
  for (int64_t i = 0; i < 10000; ++i) {
    w.BeginObject();
    w.Key("Time"), w.Int(i), w.Key("Value"), w.Double(i * 0.5), w.Key("Name"), w.String("n");
    w.EndObject();
  }
  w.EndArray();
  const std::string text = w.Take();
  for (auto _ : state) {
    // The result is destroyed inside the loop, so freeing it is timed too.
    auto r = vel::ParseJson(text);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseSmallObjects);

}  // namespace

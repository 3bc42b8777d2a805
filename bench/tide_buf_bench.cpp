// Packet encode and decode per field. Each iteration handles kFields fields
// through a pooled buffer, so steady state should show 0 allocs/iter for
// numbers, views and short texts.

#include <string>

#include "alloc_counter.h"
#include "common/tide_buf.h"

namespace {

using vel::TideBufT;
using vel::Value;
constexpr int kFields = 1000;

const std::string kText = "plant.line4.temperature";  // longer than the short-string buffer
const std::string kShort = "temp.01";

template <class Write>
void Encode(benchmark::State& state, Write write) {
  // The count is taken before the loop and the buffer is made inside it, so both the time and the
  // allocations of getting and releasing a buffer belong to the measured iteration.
  uint64_t start = vel::bench::g_allocs.load();
  size_t bytes = 0;
  for (auto _ : state) {
    auto b = TideBufT::NewFlow(7, -1);
    for (int i = 0; i < kFields; ++i) write(b, i);
    auto pack = b.GetPack();
    benchmark::DoNotOptimize(pack.data());
    // The writers used here depend only on i, so every iteration builds a packet of the same size
    // and the last size can stand for all of them in the byte total.
    bytes = pack.size();
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * kFields);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// A payload of kFields fields, read back by `read` per iteration.
template <class Write, class Read>
void Decode(benchmark::State& state, Write write, Read read) {
  auto w = TideBufT::NewFlow(7, -1);
  for (int i = 0; i < kFields; ++i) write(w, i);
  // Reading starts past the packet's first five bytes, at the first field written. The span only
  // refers to bytes held by w, so w has to stay alive and unchanged until the loop ends.
  auto payload = w.GetPack().subspan(5);
  uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    // A new reader per iteration starts again at the first field; one reader kept across
    // iterations would run past the end on the second. The read callback must match the writer, as
    // kFields reads follow kFields writes.
    TideBufT r(payload);
    for (int i = 0; i < kFields; ++i) {
      auto v = read(r);
      benchmark::DoNotOptimize(v);
    }
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * kFields);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void PutInt(TideBufT& b, int i) { b.AddInt(i * 7919); }
void PutFloat(TideBufT& b, int i) { b.AddFloat(i * 0.25); }
void PutText(TideBufT& b, int) { b.AddString(kText); }
void PutShort(TideBufT& b, int) { b.AddString(kShort); }
// Cycles through three value types by i % 3: i = 3 adds the integer 3, i = 4 the float 2.0, i = 5
// the short text. Over 1000 fields that makes 334 integers, 333 floats and 333 texts.
void PutTagged(TideBufT& b, int i) {
  switch (i % 3) {
    case 0: (void)b.AddAny(Value::I64(i)); break;
    case 1: (void)b.AddAny(Value::F64(i * 0.5)); break;
    default: (void)b.AddAny(Value::Str(kShort)); break;
  }
}

void BM_EncodeInt(benchmark::State& s) { Encode(s, PutInt); }
void BM_EncodeFloat(benchmark::State& s) { Encode(s, PutFloat); }
void BM_EncodeText(benchmark::State& s) { Encode(s, PutText); }
void BM_EncodeTagged(benchmark::State& s) {
  // The values exist before the packet, as in a reply built from rows.
  std::vector<Value> vals;
  // The same mix as PutTagged, built up front so that making the values is not timed. Decode can
  // use PutTagged directly because it encodes before its loop.
  for (int i = 0; i < kFields; ++i)
    vals.push_back(i % 3 == 0 ? Value::I64(i) : i % 3 == 1 ? Value::F64(i * 0.5) : Value::Str(kShort));
  Encode(s, [&](TideBufT& b, int i) { (void)b.AddAny(vals[static_cast<size_t>(i)]); });
}

void BM_DecodeInt(benchmark::State& s) {
  Decode(s, PutInt, [](TideBufT& r) { return r.GetInt(); });
}
void BM_DecodeFloat(benchmark::State& s) {
  Decode(s, PutFloat, [](TideBufT& r) { return r.GetFloat(); });
}
void BM_DecodeTextView(benchmark::State& s) {
  Decode(s, PutText, [](TideBufT& r) { return r.GetStringView(); });
}
void BM_DecodeShortText(benchmark::State& s) {
  Decode(s, PutShort, [](TideBufT& r) { return r.GetString(); });
}
void BM_DecodeTagged(benchmark::State& s) {
  Decode(s, PutTagged, [](TideBufT& r) { return r.GetAny(); });
}

// A range reply of 10 000 rows: time, 8 value bytes, quality.
void BM_EncodeRangeReply(benchmark::State& state) {
  const uint8_t value[8] = {0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18};
  uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    auto b = TideBufT::NewFlow(12, -1);
    // The row count goes first, then three fields per row.
    b.AddInt(10000);
    for (int i = 0; i < 10000; ++i) {
      // The LL suffix makes the product 64-bit; in a 32-bit int it would overflow from i = 3, at
      // 3,000,000,000.
      b.AddInt(1'700'000'000'000'000'000 + i * 1'000'000'000LL);
      b.AddBytes(value);
      b.AddInt32(192);
    }
    benchmark::DoNotOptimize(b.GetPack().data());
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * 10000);
}

BENCHMARK(BM_EncodeInt);
BENCHMARK(BM_EncodeFloat);
BENCHMARK(BM_EncodeText);
BENCHMARK(BM_EncodeTagged);
BENCHMARK(BM_DecodeInt);
BENCHMARK(BM_DecodeFloat);
BENCHMARK(BM_DecodeTextView);
BENCHMARK(BM_DecodeShortText);
BENCHMARK(BM_DecodeTagged);
BENCHMARK(BM_EncodeRangeReply);

}  // namespace

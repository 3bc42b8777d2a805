// Block encode and decode in rows per second. A block of DataSize rows goes to
// or from one BlockSize buffer through a reused RowBlockT, so steady state
// should show 0 allocs/iter.

#include <vector>

#include "alloc_counter.h"
#include "engine/file/block_layout.h"
#include "engine/file/memory_fs.h"

namespace {

using namespace vel::engine;

// Builds a full block of dataSize rows spaced 1000 apart in time. dataSize must be at least 1,
// because front() and back() below need a row.
std::shared_ptr<RowBlockT> FullBlock(int64_t dataSize) {
  auto b = RowBlockT::NewWriteBlock(42, ClassRows, dataSize);
  for (int64_t i = 0; i < dataSize; ++i) {
    RowT& r = b->Rows[static_cast<size_t>(i)];
    r.Time = 1'700'000'000'000 + i * 1000;
    // The cast keeps the low 8 bits, so values wrap: row 254 holds 254, 255, 0, 1 and so on up to
    // 5.
    for (int k = 0; k < 8; ++k) r.Val[k] = static_cast<uint8_t>(i + k);
    r.Q = {0, 0, 0, 192};
  }
  // Offset counts the rows in use, so this marks the block as full.
  b->Offset = dataSize;
  b->Min = b->Rows.front().Time;
  b->Max = b->Rows.back().Time;
  return b;
}

void BM_EncodeBlock(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto b = FullBlock(n);
  std::vector<uint8_t> buf(static_cast<size_t>(BlockSizeOf(n)));
  // Taken after the block and the buffer are made, so their allocations stay out of allocs/iter.
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    b->blockInfoToCache(std::span(buf).first<kHeaderSize>());
    benchmark::DoNotOptimize(b->blockDataToCache(buf));
    // Makes the compiler treat the buffer's bytes as read, so the encode's stores can't be dropped
    // as dead.
    benchmark::ClobberMemory();
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * BlockSizeOf(n));
}
BENCHMARK(BM_EncodeBlock)->Arg(200)->Arg(1000);

void BM_DecodeBlock(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto src = FullBlock(n);
  std::vector<uint8_t> buf(static_cast<size_t>(BlockSizeOf(n)));
  src->blockInfoToCache(std::span(buf).first<kHeaderSize>());
  src->blockDataToCache(buf);
  // Declared outside the loop so that each pass decodes into the same object; a new one per pass
  // would add its own set-up to the measurement.
  RowBlockT b;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    // The header goes first, as it fills the fields of b that describe the rows; the row decoder
    // then gets only the bytes after it.
    if (FillBlockInfo(b, buf, n) || b.blockDataFromCache(std::span(buf).subspan(kHeaderSize)))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b.Rows.data());
    benchmark::ClobberMemory();
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * BlockSizeOf(n));
}
BENCHMARK(BM_DecodeBlock)->Arg(200)->Arg(1000);

// A block read as the block store reads it: the header, then the rows it
// names, from a memory block file of 1000 blocks.
void BM_ReadBlockFromMemFS(benchmark::State& state) {
  constexpr int64_t n = 200, blocks = 1000;
  const int64_t bs = BlockSizeOf(n);
  BaseInterface bi;
  bi.Path = "/bench";
  bi.Name = "read";
  // One block more than is written: position 0 is left free, and the blocks sit at 1 to 1000.
  bi.Size = bs * (blocks + 1);
  MemoryFS fs;
  if (fs.Init(bi)) return state.SkipWithError("init failed");
  auto src = FullBlock(n);
  std::vector<uint8_t> buf(static_cast<size_t>(bs));
  src->blockInfoToCache(std::span(buf).first<kHeaderSize>());
  src->blockDataToCache(buf);
  for (int64_t i = 1; i <= blocks; ++i) (void)fs.WriteAt(buf, i * bs);
  RowBlockT b;
  int64_t i = 0;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    // Cycles through the written blocks: i = 0 gives bs, i = 999 gives 1000 * bs, and i = 1000 is
    // back at bs.
    const int64_t at = (i++ % blocks + 1) * bs;
    std::span<uint8_t> hdr = std::span(buf).first(kHeaderSize);
    if (fs.ReadAt(hdr, at).err || FillBlockInfo(b, hdr, n)) return state.SkipWithError("header");
    // DataBytes() depends on the header just decoded, so the second read can't be sized before the
    // first is done.
    std::span<uint8_t> data = std::span(buf).subspan(kHeaderSize, static_cast<size_t>(b.DataBytes()));
    if (fs.ReadAt(data, at + kHeaderSize).err || b.blockDataFromCache(data)) return state.SkipWithError("data");
    benchmark::DoNotOptimize(b.Rows.data());
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReadBlockFromMemFS);

}  // namespace

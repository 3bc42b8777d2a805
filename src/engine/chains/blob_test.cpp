#include "engine/chains/blob.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/testing/blocks_testing.h"

namespace vel::engine {
namespace {

using testing::IndexOf;
using testing::RawHeader;
using testing::StoreFixture;
using testing::WriteIndex;

constexpr int64_t kRows = 4;                     // rows per block: 130-byte blocks
constexpr int64_t kBS = BlockSizeOf(kRows);
constexpr int64_t kP = ChunkCapacity(kRows);     // 80 stored bytes per chunk
constexpr int64_t Off(int64_t k) { return k * kBS; }
constexpr int64_t kId = 9;                       // the blob series

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

std::vector<uint8_t> Stored(const Quality& q, const std::vector<uint8_t>& v) {
  std::vector<uint8_t> s(q.begin(), q.end());
  s.insert(s.end(), v.begin(), v.end());
  return s;
}

// A value as an independent reading of the layout finds it in the file.
struct DiskValue {
  int64_t time = 0;
  int64_t chunk1 = -1;
  int64_t chunks = 0;
  std::vector<uint8_t> stored;
};
struct DiskSeries {
  std::vector<DiskValue> values;
  int64_t end = -1;  // the empty block that ends the series
};

class Blobs : public ::testing::Test {
 protected:
  void SetUp() override {
    f.files.Info();
    f.series.classes = {{kId, 1}, {8, 0}};
    ASSERT_FALSE(f.Open());
    Result<RowBlockPtr> wb = f.store->GetLastBlockById(kId, true);
    ASSERT_TRUE(wb.ok()) << wb.error().Text();
    ASSERT_EQ((*wb)->BlockOffset, Off(1));
  }

  Result<BlobWrite> Write(int64_t t, const std::vector<uint8_t>& v, Quality q = {}, Deadline d = {}) {
    std::lock_guard lk(f.store->File().blockDBMutex);
    RowBlockPtr wb = f.store->WriteBlocks().Load(kId);
    return AddInBlockBlob(*f.store, wb, kId, t, std::span<const uint8_t>(v), q, d);
  }
  void MustWrite(int64_t t, const std::vector<uint8_t>& v, Quality q = {}) {
    Result<BlobWrite> w = Write(t, v, q);
    ASSERT_TRUE(w.ok()) << t << ": " << w.error().Text();
  }

  // Every value through the store, oldest first, by the links of chunk 1.
  std::vector<BlobValue> ReadAll() {
    std::vector<BlobValue> out;
    int64_t off = Idx().S;
    while (off != -1 && out.size() < 100) {
      Result<RowBlockPtr> b = f.store->GetBlockInfoByOffset(off, kId, BlockAccess::Reader);
      if (!b.ok()) {
        ADD_FAILURE() << b.error().Text();
        break;
      }
      if ((*b)->Offset == 0) break;  // the empty write block
      Result<BlobValue> v = GetBlobValue(*f.store, *b);
      if (!v.ok()) {
        ADD_FAILURE() << v.error().Text();
        break;
      }
      off = v->Next;
      out.push_back(std::move(*v));
    }
    return out;
  }

  DiskSeries OnDisk() {
    DiskSeries d;
    int64_t prevLast = -1;
    for (int64_t off = Idx().S; off != -1 && d.values.size() < 100;) {
      const RawHeader h = f.files.Header(off);
      EXPECT_EQ(h.id, kId);
      EXPECT_EQ(h.cls, ClassBlob);
      EXPECT_EQ(h.del, 0);
      EXPECT_EQ(h.prev, prevLast) << "back link of " << off;
      if (h.offset == 0) {
        EXPECT_EQ(h.next, -1);
        d.end = off;
        break;
      }
      const int64_t L = static_cast<int64_t>(static_cast<uint64_t>(h.offset) >> 32);
      EXPECT_EQ(h.offset & 0xffffffff, 1) << "chunk 1 at " << off;
      DiskValue v{h.min, off, (L + kP - 1) / kP, {}};
      int64_t cur = off;
      RawHeader c = h;
      for (int64_t k = 1; k <= v.chunks; ++k) {
        if (k > 1) {
          const int64_t before = cur;
          cur = c.next;
          c = f.files.Header(cur);
          EXPECT_EQ(c.offset, (L << 32) | k) << cur;
          EXPECT_EQ(c.min, h.min);
          EXPECT_EQ(c.max, off) << "later chunks name chunk 1";
          EXPECT_EQ(c.prev, before);
          EXPECT_EQ(c.id, kId);
          EXPECT_EQ(c.del, 0);
        }
        const std::vector<uint8_t> b = f.files.Bytes(cur + kHeaderSize, std::min(kP, L - (k - 1) * kP));
        v.stored.insert(v.stored.end(), b.begin(), b.end());
      }
      EXPECT_EQ(h.max, c.next) << "chunk 1 names the block after its value";
      prevLast = cur;
      off = c.next;
      d.values.push_back(std::move(v));
    }
    return d;
  }

  BlockIndexFields Idx() { return f.store->Index().Load(kId)->Snapshot(); }
  RowBlockPtr Wb() { return f.store->WriteBlocks().Load(kId); }
  Error Reopen() {
    if (Error e = f.store->Close()) return e;
    return f.Open();
  }

  StoreFixture f{"fs", "base", kRows};
};

TEST(BlobStored, LengthsQualityAndKinds) {
  EXPECT_EQ(*BlobStoredLengthOf(0), 4u);
  EXPECT_EQ(*BlobStoredLengthOf(static_cast<size_t>(kMaxBlobValue)), static_cast<uint32_t>(kMaxBlobStored));
  EXPECT_TRUE(BlobStoredLengthOf(static_cast<size_t>(kMaxBlobValue) + 1).error().Is(errs::IncorrectParamValueType));
  // The longest value keeps the header's Offset positive.
  EXPECT_GT(BlobOffset(static_cast<uint32_t>(kMaxBlobStored), 1), 0);

  EXPECT_EQ(BlobValueBytes(Value::Str("abc"))->size(), 3u);
  EXPECT_EQ(BlobValueBytes(Value::Blob({1, 2}))->size(), 2u);
  for (const Value& v : {Value::I64(5), Value::Raw({}), Value()})
    EXPECT_TRUE(BlobValueBytes(v).error().Is(errs::IncorrectParamValueType)) << KindName(v.kind());

  std::vector<uint8_t> out;
  ASSERT_FALSE(EncodeBlobStored({0, 0, 0, 192}, Pattern(3, 1), out));
  EXPECT_EQ(out, Stored({0, 0, 0, 192}, Pattern(3, 1)));
  Result<BlobStoredView> back = DecodeBlobStored(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Q, (Quality{0, 0, 0, 192}));
  EXPECT_EQ(std::vector<uint8_t>(back->Value.begin(), back->Value.end()), Pattern(3, 1));
  EXPECT_TRUE(DecodeBlobStored(std::span<const uint8_t>(out).first(3)).error().Is(errs::DataBadBlobFormat));
}

TEST_F(Blobs, AppendsLayChunksOutAsTheLayoutSays) {
  // Stored lengths 4 (empty), 80 (exactly one chunk), 81 (a second chunk of
  // one byte) and 404 (six chunks, the last of 4 bytes).
  struct Case {
    int64_t t;
    size_t len;
    Quality q;
    int64_t chunks;
  } cases[] = {{10, 0, {1, 2, 3, 4}, 1}, {20, 76, {0, 0, 0, 192}, 1}, {30, 77, {}, 2}, {40, 400, {9, 9, 9, 9}, 6}};
  int64_t blocks = 1;
  for (const Case& c : cases) {
    Result<BlobWrite> w = Write(c.t, Pattern(c.len, static_cast<uint8_t>(c.t)), c.q);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    blocks += c.chunks;
    // The write block rolled over past the value and is empty again.
    ASSERT_EQ(w->block, Wb());
    EXPECT_EQ(Wb()->BlockOffset, Off(blocks));
    EXPECT_EQ(Wb()->Offset, 0);
    EXPECT_EQ(w->retention, f.store->Index().Load(kId));
  }
  const DiskSeries d = OnDisk();
  ASSERT_EQ(d.values.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(d.values[i].time, c.t);
    EXPECT_EQ(d.values[i].chunks, c.chunks);
    EXPECT_EQ(d.values[i].stored, Stored(c.q, Pattern(c.len, static_cast<uint8_t>(c.t))));
  }
  EXPECT_EQ(d.end, Wb()->BlockOffset);
  EXPECT_EQ(f.files.Size(), Off(blocks + 1));  // nothing but the chain in the file

  const BlockIndexFields i = Idx();
  EXPECT_EQ(i.Count, blocks);
  EXPECT_EQ(i.RowCount, 4);
  EXPECT_EQ(i.Min, 10);
  EXPECT_EQ(i.Max, 40);
  EXPECT_EQ(i.S, Off(1));
  EXPECT_EQ(i.E, d.values.back().chunk1);

  // Read back through the store, before and after a reopen; the newest
  // value's next block is the empty write block.
  for (int round = 0; round < 2; ++round) {
    const std::vector<BlobValue> vals = ReadAll();
    ASSERT_EQ(vals.size(), 4u);
    for (size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(vals[j].Time, cases[j].t);
      EXPECT_EQ(vals[j].Q, cases[j].q);
      EXPECT_EQ(vals[j].Val, Value::Blob(Pattern(cases[j].len, static_cast<uint8_t>(cases[j].t))));
    }
    EXPECT_EQ(vals.back().Next, Wb()->BlockOffset);
    ASSERT_FALSE(Reopen());
  }
  // A decoder turns the bytes into the series' value.
  Result<RowBlockPtr> c1 = GetBlobPreviewBlock(*f.store, d.values[3].chunk1 + 2 * kBS, kId);
  ASSERT_TRUE(c1.ok()) << c1.error().Text();
  EXPECT_EQ((*c1)->BlockOffset, d.values[3].chunk1);
  Result<BlobValue> text = GetBlobValue(*f.store, *c1, ConvertT().GetConverter(karo::STRING));
  ASSERT_TRUE(text.ok());
  const std::vector<uint8_t> p = Pattern(400, 40);
  EXPECT_EQ(text->Val, Value::Str(std::string(p.begin(), p.end())));
}

TEST_F(Blobs, OlderValuesAreLinkedInAndEqualTimesRewritten) {
  MustWrite(10, Pattern(50, 1));   // A: 1 chunk
  MustWrite(30, Pattern(200, 2));  // B: 3 chunks
  MustWrite(20, Pattern(100, 3));  // C: 2 chunks, between A and B
  MustWrite(5, Pattern(10, 4));    // D: older than all, the new first value
  EXPECT_EQ(Idx().RowCount, 4);
  EXPECT_EQ(Idx().Count, 1 + 3 + 2 + 1 + 1);
  EXPECT_EQ(Idx().Min, 5);
  EXPECT_EQ(f.files.Header(Idx().S).prev, -1);

  // Rewrites: B shrinks to one chunk (two blocks freed), A grows to three,
  // C keeps its two chunks.
  const int64_t freedBefore = f.store->Freed().Len();
  Result<BlobWrite> b = Write(30, Pattern(60, 5));
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->block, nullptr);  // no append
  EXPECT_EQ(b->retention, nullptr);
  EXPECT_EQ(f.store->Freed().Len(), freedBefore + 2);
  EXPECT_EQ(Idx().Count, 6);
  MustWrite(10, Pattern(200, 6));
  EXPECT_EQ(Idx().Count, 8);
  MustWrite(20, Pattern(90, 7), {0, 0, 0, 1});
  EXPECT_EQ(Idx().Count, 8);
  EXPECT_EQ(Idx().RowCount, 4);

  struct Want {
    int64_t t;
    std::vector<uint8_t> v;
    Quality q;
  } want[] = {{5, Pattern(10, 4), {}}, {10, Pattern(200, 6), {}}, {20, Pattern(90, 7), {0, 0, 0, 1}},
              {30, Pattern(60, 5), {}}};
  const std::vector<BlobValue> vals = ReadAll();
  ASSERT_EQ(vals.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(vals[i].Time, want[i].t);
    EXPECT_EQ(vals[i].Val, Value::Blob(want[i].v)) << want[i].t;
    EXPECT_EQ(vals[i].Q, want[i].q);
  }
  // The same rewrite kept in the block cache reaches the file with the close.
  ASSERT_FALSE(Reopen());
  const DiskSeries d = OnDisk();
  ASSERT_EQ(d.values.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.values[i].time, want[i].t);
    EXPECT_EQ(d.values[i].stored, Stored(want[i].q, want[i].v)) << want[i].t;
  }
  EXPECT_EQ(d.values[3].chunks, 1);
  EXPECT_EQ(d.end, Wb()->BlockOffset);
  EXPECT_EQ(ReadAll().size(), 4u);
  // Appending goes on after the rewritten newest value.
  MustWrite(40, Pattern(5, 8));
  EXPECT_EQ(OnDisk().values.size(), 5u);
}

// A same-length rewrite stays changed in the block cache; unlinking the
// value after it relinks and lets go of the rewritten chunk, which must
// take the rewrite to the file rather than drop it.
TEST_F(Blobs, ARewriteSurvivesTheRemovalOfTheNextValue) {
  MustWrite(10, Pattern(20, 1));
  MustWrite(20, Pattern(30, 2));
  MustWrite(10, Pattern(70, 3));  // still one chunk: left changed in the cache
  const std::vector<BlobValue> before = ReadAll();
  ASSERT_EQ(before.size(), 2u);
  {
    std::lock_guard lk(f.store->File().blockDBMutex);
    Result<RowBlockPtr> second = f.store->GetBlockInfoByOffset(before[0].Next, kId);
    ASSERT_TRUE(second.ok()) << second.error().Text();
    Result<int64_t> r = f.store->DelSelectBlock(*second, false);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "after reopen" : "open");
    const std::vector<BlobValue> vals = ReadAll();
    ASSERT_EQ(vals.size(), 1u);
    EXPECT_EQ(vals[0].Time, 10);
    EXPECT_EQ(vals[0].Val, Value::Blob(Pattern(70, 3)));
    const DiskSeries d = OnDisk();
    ASSERT_EQ(d.values.size(), 1u);
    EXPECT_EQ(d.values[0].stored, Stored({}, Pattern(70, 3)));
    if (pass == 0) {
      ASSERT_FALSE(Reopen());
    }
  }
}

// The newest value removed, with the index's end on its chunk 1 or, after
// a reopen, on the empty write block: the series ends at the value before,
// so a value of the removed time is appended again and one before it goes
// in between.
TEST_F(Blobs, RemovingTheNewestValueMovesTheSeriesEndBack) {
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "after a reopen" : "open");
    const int64_t t0 = reopen ? 100 : 10;
    MustWrite(t0, Pattern(2 * kP, 1));  // two chunks, then the value to go
    MustWrite(t0 + 10, Pattern(5, 2));
    if (reopen) {
      ASSERT_FALSE(Reopen());
    }
    {
      std::lock_guard lk(f.store->File().blockDBMutex);
      Result<bool> d = DeleteBlobValue(*f.store, kId, t0 + 10, {});
      ASSERT_TRUE(d.ok() && *d) << (d.ok() ? "not found" : d.error().Text());
    }
    EXPECT_EQ(Idx().Max, t0);
    ASSERT_EQ(Idx().subIndex.size(), 1u);
    EXPECT_EQ(Idx().subIndex[0].Max, t0);
    MustWrite(t0 + 10, Pattern(5, 3));
    MustWrite(t0 + 5, Pattern(5, 4));
    std::vector<int64_t> times;
    for (const BlobValue& v : ReadAll()) times.push_back(v.Time);
    const std::vector<int64_t> want = reopen ? std::vector<int64_t>{10, 15, 20, 100, 105, 110}
                                             : std::vector<int64_t>{10, 15, 20};
    EXPECT_EQ(times, want);
    EXPECT_EQ(Idx().Max, t0 + 10);
  }
}

TEST_F(Blobs, RefusalsWriteNothing) {
  MustWrite(10, Pattern(5, 1));
  const int64_t size = f.files.Size();
  const BlockIndexFields before = Idx();

  // The longest value plus one byte, never read: the length alone refuses it.
  const size_t big = static_cast<size_t>(kMaxBlobValue) + 1;
  void* m = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  {
    std::lock_guard lk(f.store->File().blockDBMutex);
    Result<BlobWrite> w = AddInBlockBlob(*f.store, Wb(), kId, 20, std::span(static_cast<const uint8_t*>(m), big),
                                         Quality{}, Deadline{});
    EXPECT_TRUE(w.error().Is(errs::IncorrectParamValueType));
    Result<BlobWrite> n = AddInBlockBlob(*f.store, Wb(), kId, 20, Value::F64(1), Quality{}, Deadline{});
    EXPECT_TRUE(n.error().Is(errs::IncorrectParamValueType));
    // A write block of a series without an index.
    Result<BlobWrite> x = AddInBlockBlob(*f.store, RowBlockT::NewWriteBlock(77, ClassBlob, kRows), 77, 1,
                                         Value::Str("a"), Quality{}, Deadline{});
    EXPECT_TRUE(x.error().Is(errs::DataInvalidTimeBlockId));
  }
  munmap(m, big);
  Result<BlobWrite> rows = AddBlobFromSeries(*f.store, 8, 1, Pattern(3, 0), Deadline{});
  EXPECT_TRUE(rows.error().Is(errs::DataClassMissMatch));

  // The search for the place of an older value outlasts its deadline.
  MustWrite(30, Pattern(5, 3));
  const int64_t size2 = f.files.Size();
  Result<BlobWrite> late = Write(20, Pattern(5, 2), {}, Deadline::After(std::chrono::nanoseconds(0)));
  EXPECT_TRUE(late.error().Is(errs::DataTimeout)) << late.error().Text();
  EXPECT_EQ(f.files.Size(), size2);
  EXPECT_EQ(Idx().RowCount, 2);
  EXPECT_EQ(before.RowCount, 1);
  EXPECT_GT(size2, size);
}

TEST_F(Blobs, SeriesRecordsGoThroughTheSystemSeries) {
  Result<RowBlockPtr> sys = f.store->GetLastBlockById(SeriesInfoId, true);
  ASSERT_TRUE(sys.ok()) << sys.error().Text();
  auto times = [this] {
    std::vector<int64_t> out;
    BlockIndexPtr idx = f.store->Index().Load(SeriesInfoId);
    for (int64_t off = idx ? idx->GetS() : -1; off != -1 && out.size() < 10;) {
      Result<RowBlockPtr> b = f.store->GetBlockInfoByOffset(off, SeriesInfoId, BlockAccess::Reader);
      if (!b.ok() || (*b)->Offset == 0) break;
      Result<BlobValue> v = GetBlobValue(*f.store, *b);
      if (!v.ok()) {
        ADD_FAILURE() << v.error().Text();
        break;
      }
      EXPECT_EQ(v->Q, Quality{});
      out.push_back(v->Time);
      off = v->Next;
    }
    return out;
  };
  auto del = [this](int64_t id) {
    std::lock_guard lk(f.store->File().blockDBMutex);
    Result<bool> r = DeleteBlobValue(*f.store, SeriesInfoId, id, Deadline{});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() && *r;
  };
  // Records of ids out of order, and one replaced.
  for (int64_t id : {3, 1, 2, 1}) {
    const std::vector<uint8_t> rec = Pattern(static_cast<size_t>(30 * id + (id == 1 ? 100 : 0)), static_cast<uint8_t>(id));
    Result<BlobWrite> w = AddBlobFromSeries(*f.store, SeriesInfoId, id, rec, Deadline{});
    ASSERT_TRUE(w.ok()) << w.error().Text();
  }
  EXPECT_EQ(f.store->Index().Load(SeriesInfoId)->GetRowCount(), 3);
  EXPECT_EQ(times(), (std::vector<int64_t>{1, 2, 3}));
  // The info block records the system series' first block, as it moves.
  EXPECT_EQ(f.files.Word(56), f.store->Index().Load(SeriesInfoId)->GetS());

  EXPECT_TRUE(del(2));
  EXPECT_FALSE(del(7));
  EXPECT_TRUE(del(1));
  EXPECT_EQ(times(), (std::vector<int64_t>{3}));
  EXPECT_EQ(f.files.Word(56), f.store->Index().Load(SeriesInfoId)->GetS());
  EXPECT_TRUE(del(3));
  EXPECT_EQ(times(), (std::vector<int64_t>{}));
  // The table goes on after its last record went.
  ASSERT_TRUE(AddBlobFromSeries(*f.store, SeriesInfoId, 4, Pattern(3, 4), Deadline{}).ok());
  ASSERT_TRUE(AddBlobFromSeries(*f.store, SeriesInfoId, 5, Pattern(3, 5), Deadline{}).ok());
  EXPECT_EQ(times(), (std::vector<int64_t>{4, 5}));
  ASSERT_FALSE(Reopen());
  EXPECT_EQ(times(), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(f.store->Index().Load(SeriesInfoId)->GetRowCount(), 2);
}

TEST_F(Blobs, AtTheSizeLimitAnInsertNeverLinksToARecycledNeighbour) {
  for (int64_t t : {10, 20, 30}) MustWrite(t, Pattern(5, static_cast<uint8_t>(t)));
  ASSERT_FALSE(f.store->Close());
  // One block short of the limit: every new block recycles the series'
  // oldest value.
  ASSERT_FALSE(f.Open(Off(6)));
  MustWrite(25, Pattern(5, 25));
  std::vector<int64_t> times;
  for (const BlobValue& v : ReadAll()) times.push_back(v.Time);
  EXPECT_EQ(times, (std::vector<int64_t>{20, 25, 30}));
  EXPECT_EQ(f.files.Size(), Off(5));

  // The new oldest value would go before the very value that its block is
  // taken from: refused, and the block taken is free again.
  Result<BlobWrite> w = Write(15, Pattern(5, 15));
  EXPECT_TRUE(w.error().Is(errs::DataInsertDataOutDiapason)) << w.error().Text();
  times.clear();
  for (const BlobValue& v : ReadAll()) times.push_back(v.Time);
  EXPECT_EQ(times, (std::vector<int64_t>{25, 30}));
  EXPECT_EQ(f.store->Freed().Len(), 1);
  EXPECT_EQ(OnDisk().values.size(), 2u);
  EXPECT_EQ(f.files.Size(), Off(5));
}

// Series 9 with value A (chunks at 1 and 2, time 5, stored length la),
// value B (one chunk at 3, time 7) and the empty write block at 4.
class BrokenBlobs : public ::testing::Test {
 protected:
  void Build(uint32_t la, int64_t aChunk2Next, int64_t bMax) {
    f.files.Info();
    f.files.Block(1, {-1, Off(2), 5, Off(3), BlobOffset(la, 1), kId, 0, ClassBlob}, std::vector<uint8_t>(kP, 1));
    f.files.Block(2, {Off(1), aChunk2Next, 5, Off(1), BlobOffset(la, 2), kId, 0, ClassBlob},
                  std::vector<uint8_t>(10, 2));
    f.files.Block(3, {Off(2), Off(4), 7, bMax, BlobOffset(8, 1), kId, 0, ClassBlob}, std::vector<uint8_t>(8, 3));
    f.files.Block(4, {Off(3), -1, kMaxTime, kMinTime, 0, kId, 0, ClassBlob});
    f.series.classes = {{kId, 1}};
    ASSERT_FALSE(WriteIndex(f.Stem(), {{kId, IndexOf(Off(1), Off(4), 4, 2, 5, 9)}}));
    ASSERT_FALSE(f.Open());
  }
  Result<BlobWrite> Write(int64_t t) {
    std::lock_guard lk(f.store->File().blockDBMutex);
    return AddInBlockBlob(*f.store, f.store->WriteBlocks().Load(kId), kId, t, Value::Str("x"), Quality{}, Deadline{});
  }

  StoreFixture f{"fs", "base", kRows};
};

TEST_F(BrokenBlobs, AChunkLinkBackToChunkOneFailsTheRead) {
  // A claims three chunks; its second links back to its first.
  Build(static_cast<uint32_t>(2 * kP + 10), Off(1), Off(4));
  Result<RowBlockPtr> a = f.store->GetBlockInfoByOffset(Off(1), kId);
  ASSERT_TRUE(a.ok());
  const Error e = GetBlobValue(*f.store, *a).error();
  EXPECT_TRUE(e.Is(errs::BaseBlockDataCorrupt)) << e.Text();
  // A later chunk leads to its chunk 1; a rows block is no blob.
  EXPECT_EQ((*GetBlobPreviewBlock(*f.store, Off(2), kId))->BlockOffset, Off(1));
  EXPECT_TRUE(GetBlobPreviewBlock(*f.store, Off(4), kId).error().Is(errs::DataBadBlobFormat));
}

TEST_F(BrokenBlobs, ValueLinksGoingRoundFailTheInsertWithoutWriting) {
  // B's chunk 1 names A again: walking value by value never ends.
  Build(static_cast<uint32_t>(kP + 10), Off(3), Off(1));
  const int64_t size = f.files.Size();
  // With the index cache the search's own walk meets the loop; without it
  // the search stops at the sub-index's first block and the insert walks.
  for (bool skip : {false, true}) {
    f.store->IndexCache().SkipUse.store(skip);
    Result<BlobWrite> w = Write(8);
    EXPECT_TRUE(w.error().Is(errs::BaseBlockDataCorrupt)) << skip << ": " << w.error().Text();
  }
  EXPECT_EQ(f.files.Size(), size);
  EXPECT_EQ(f.files.Header(Off(3)).next, Off(4));
}

TEST_F(Blobs, AFailedWriteReportsItAndLeavesTheChainAsItWas) {
  MustWrite(10, Pattern(20, 1));  // chunk at 1, write block at 2
  const int64_t size = f.files.Size();
  // The third whole-block write of a three-chunk append fails: the empty
  // block after its second chunk.
  f.fault->failures = 1;
  f.fault->failErrno = EIO;
  f.fault->failFrom = Off(4);
  Result<BlobWrite> w = Write(20, Pattern(200, 2));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().ErrnoValue(), EIO);
  EXPECT_EQ(Wb()->BlockOffset, Off(2));
  EXPECT_EQ(Wb()->Offset, 0);
  EXPECT_EQ(Idx().RowCount, 1);
  EXPECT_EQ(Idx().Count, 2);
  DiskSeries d = OnDisk();
  ASSERT_EQ(d.values.size(), 1u);
  EXPECT_EQ(d.end, Off(2));
  // The second chunk's block is freed; the block that failed was never
  // linked and went back to the end of the file.
  EXPECT_EQ(f.files.Header(Off(3)).del, 1);
  EXPECT_EQ(f.store->Freed().Len(), 1);
  EXPECT_EQ(f.files.Size(), size + kBS);

  // An insert whose new chunk cannot be written links nothing.
  MustWrite(30, Pattern(5, 3));
  f.fault->failures = 1;
  f.fault->failFrom = 0;
  Result<BlobWrite> ins = Write(20, Pattern(5, 4));
  ASSERT_FALSE(ins.ok());
  EXPECT_EQ(ins.error().ErrnoValue(), EIO);
  EXPECT_EQ(OnDisk().values.size(), 2u);
  EXPECT_EQ(Idx().RowCount, 2);

  // The base goes on as if the failures never were.
  MustWrite(20, Pattern(5, 4));
  ASSERT_FALSE(Reopen());
  d = OnDisk();
  ASSERT_EQ(d.values.size(), 3u);
  EXPECT_EQ(d.values[1].time, 20);
  EXPECT_EQ(d.values[1].stored, Stored({}, Pattern(5, 4)));
  EXPECT_EQ(ReadAll().size(), 3u);
}

TEST(BlobConversion, Version2ChainsTakeTheCurrentLayout) {
  StoreFixture f{"fs", "base", kRows};
  // Old layout: Offset is the stored length - 1, later chunks and Max carry
  // no links. A has two chunks (90 bytes), B one (8), then the empty block.
  f.files.Info(kRows, 2);
  f.files.Block(1, {-1, Off(2), 5, 0, 89, kId, 0, ClassBlob}, Stored({1, 0, 0, 0}, Pattern(76, 1)));
  f.files.Block(2, {Off(1), Off(3), 5, 0, 0, kId, 0, ClassBlob}, Pattern(10, 77));
  f.files.Block(3, {Off(2), Off(4), 7, 0, 7, kId, 0, ClassBlob}, Stored({}, Pattern(4, 9)));
  f.files.Block(4, {Off(3), -1, kMaxTime, kMinTime, 0, kId, 0, ClassBlob});
  f.series.classes = {{kId, 1}};
  ASSERT_FALSE(WriteIndex(f.Stem(), {{kId, IndexOf(Off(1), Off(4), 4, 2, 5, 7)}}));

  auto open = [&f] {
    f.store = std::make_unique<BlocksT>();
    f.store->SetBlockSize(kRows);
    f.store->SetSizeLimit(int64_t{1} << 40);
    f.store->Hooks = BlobConversionHooks();
    return f.store->Open(f.base, f.series);
  };
  ASSERT_FALSE(open());
  EXPECT_EQ(f.files.Word(0), 3);
  struct Want {
    int64_t off, offset, max;
  } want[] = {{Off(1), BlobOffset(90, 1), Off(3)},
              {Off(2), BlobOffset(90, 2), Off(1)},
              {Off(3), BlobOffset(8, 1), Off(4)},
              {Off(4), 0, kMinTime}};
  for (const Want& w : want) {
    EXPECT_EQ(f.files.Header(w.off).offset, w.offset) << w.off;
    EXPECT_EQ(f.files.Header(w.off).max, w.max) << w.off;
  }
  // A second run finds nothing left to convert.
  const std::vector<uint8_t> converted = f.files.Bytes(0, Off(5));
  ASSERT_FALSE(BlobToV3(*f.store, kId));
  EXPECT_EQ(f.files.Bytes(0, Off(5)), converted);

  // Values read back, and one appended is reached from the old ones.
  {
    std::lock_guard lk(f.store->File().blockDBMutex);
    Result<BlobWrite> w = AddInBlockBlob(*f.store, f.store->WriteBlocks().Load(kId), kId, 9, Value::Str("new"),
                                         Quality{}, Deadline{});
    ASSERT_TRUE(w.ok()) << w.error().Text();
  }
  std::vector<int64_t> times;
  std::vector<Value> vals;
  for (int64_t off = Off(1); off != -1 && times.size() < 10;) {
    Result<RowBlockPtr> b = f.store->GetBlockInfoByOffset(off, kId);
    ASSERT_TRUE(b.ok());
    if ((*b)->Offset == 0) break;
    Result<BlobValue> v = GetBlobValue(*f.store, *b);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    times.push_back(v->Time);
    vals.push_back(v->Val);
    off = v->Next;
  }
  EXPECT_EQ(times, (std::vector<int64_t>{5, 7, 9}));
  std::vector<uint8_t> a = Pattern(76, 1);
  const std::vector<uint8_t> a2 = Pattern(10, 77);
  a.insert(a.end(), a2.begin(), a2.end());
  EXPECT_EQ(vals[0], Value::Blob(a));
  EXPECT_EQ(vals[2], Value::Blob({'n', 'e', 'w'}));
}

}  // namespace
}  // namespace vel::engine

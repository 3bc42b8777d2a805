// The protocol layer's share of the TCP data path: a 1000-row class-0 row
// block through the code-32 handler into a "mem_fs" base (socket, parse and
// store), the same block parsed alone, and a 10 000-row record set encoded.
// Targets: the parse stays a small fraction of the engine's append cost, and
// neither parse nor encode allocates per row.

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "common/convert.h"
#include "common/endian.h"
#include "common/error.h"
#include "engine/base/base.h"
#include "engine/base/quillbase.h"
#include "engine/file/info_block.h"
#include "engine/series/rec.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/record_set.h"
#include "tcp/commands/row_block.h"
#include "tcp/conn/conn.h"

namespace {

using namespace vel;
using namespace vel::engine;

constexpr int64_t kRowsPerBlock = 1000;
constexpr size_t kRowBytes = 29;

vel::bench::ScratchFolder& Dir() {
  static vel::bench::ScratchFolder f("tcp-codec-bench");
  return f;
}

// A new "mem_fs" base of 1 GB with auto-added series and no retention, opened.
struct MemBase : vel::bench::OpenBase {
  explicit MemBase(const std::string& name) : OpenBase(Props(name), int64_t{1} << 30) {}
  static BasePropsT Props(const std::string& name) {
    BasePropsT p = vel::bench::BaseProps(Dir().root, name, "mem_fs");
    p.DbSize = "1gb";
    p.AutoAddSeries = true;
    return p;
  }
};

// Handle 1, then kRowsPerBlock class-0 rows of series 1.
std::vector<uint8_t> NewBlock() {
  std::vector<uint8_t> b(8 + kRowsPerBlock * kRowBytes);
  StoreBE64(b.data(), 1);
  for (int64_t i = 0; i < kRowsPerBlock; ++i) {
    uint8_t* r = b.data() + 8 + i * kRowBytes;
    StoreBE64(r, 1);
    r[8] = 0;
    StoreBE64(r + 17, static_cast<uint64_t>(i) * 3);
    r[28] = 192;
  }
  return b;
}

// Moves the block's times on past the previous block's, so rows append.
void NextTimes(std::vector<uint8_t>& b, int64_t& t) {
  for (int64_t i = 0; i < kRowsPerBlock; ++i) StoreBE64(b.data() + 8 + i * kRowBytes + 9, static_cast<uint64_t>(t++));
}

// Sends whole frames and takes the one-byte acknowledgement, with no
// allocation of its own.
void SendAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w <= 0) std::abort();
    off += static_cast<size_t>(w);
  }
}

void BM_AddRowsBlock(benchmark::State& state) {
  // A fresh base for every run the library makes, so every row appends.
  static int runs = 0;
  MemBase base("code32-" + std::to_string(runs++));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  tcp::ConnT conn(sv[0], "127.0.0.1:40000");
  const int client = sv[1];
  tcp::DbPair pair;
  pair.Db = base.Db();
  conn.Buf().Dbs.emplace(1, std::move(pair));
  std::vector<uint8_t> block = NewBlock();
  std::vector<uint8_t> frame(4 + block.size());
  int64_t t = 0;
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    NextTimes(block, t);
    StoreBE32(frame.data(), static_cast<uint32_t>(block.size()));
    std::copy(block.begin(), block.end(), frame.begin() + 4);
    SendAll(client, frame);
    if (tcp::fAddRows(conn)) std::abort();
    uint8_t ack = 1;
    if (::recv(client, &ack, 1, 0) != 1 || ack != 0) std::abort();
  }
  vel::bench::ReportAllocs(state, start);
  ::close(client);
  state.SetItemsProcessed(state.iterations() * kRowsPerBlock);
}
BENCHMARK(BM_AddRowsBlock);

// The parse alone: what the protocol adds to each row's Add.
void BM_ParseRowBlock(benchmark::State& state) {
  const std::vector<uint8_t> block = NewBlock();
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    tcp::RowBlockReader rd(block);
    tcp::RowView row;
    int64_t sum = 0;
    while (rd.Next(row) == tcp::RowBlockReader::Step::Row) sum += row.time + row.value[7];
    benchmark::DoNotOptimize(sum);
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * kRowsPerBlock);
}
BENCHMARK(BM_ParseRowBlock);

void BM_EncodeRecordSet(benchmark::State& state) {
  constexpr size_t kRows = 10000;
  RecWitchCP r;
  r.Recs = NewRecs(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    RecT row;
    row.Time = static_cast<int64_t>(i);
    Raw8 v{};
    StoreBE64(v.data(), i * 7);
    row.Value = Value::Raw(v);
    row.Q = {0, 0, 0, 192};
    r.Recs->push_back(std::move(row));
  }
  r.StartCP = RecordPointerT{1, 1050, 0, 0, {}};
  r.EndCP = RecordPointerT{1, 90050, 199, static_cast<int64_t>(kRows - 1), {}};
  r.HasContinuation = true;
  const ConvertT conv;
  const Deadline ctx = Deadline::After(std::chrono::minutes(1));
  int64_t bytes = 0;
  // The first packet's storage comes from the allocator; later ones reuse it.
  {
    TideBufT pkt;
    if (tcp::EncodeRecordSet(r, 0, conv, &ctx, pkt)) std::abort();
  }
  const uint64_t start = vel::bench::g_allocs.load();
  for (auto _ : state) {
    TideBufT pkt;
    if (tcp::EncodeRecordSet(r, 0, conv, &ctx, pkt)) std::abort();
    bytes += static_cast<int64_t>(pkt.GetPack().size());
    benchmark::DoNotOptimize(pkt.GetPack().data());
  }
  vel::bench::ReportAllocs(state, start);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeRecordSet);

}  // namespace

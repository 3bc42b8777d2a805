// Row writes and deletions: one row (code 26), a block of rows (code 32),
// the row at a time (code 27) and the rows of a range (code 28).

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logger.h"
#include "engine/base/engine.h"
#include "engine/base/write_batch.h"
#include "engine/series/series.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/handles.h"
#include "tcp/commands/reply_texts.h"
#include "tcp/commands/row_block.h"

namespace vel::tcp {

namespace {

// Buffers kept between blocks of one connection's task up to this size;
// a larger one goes once its block is stored.
constexpr size_t kKeepBlockBytes = size_t{4} << 20;

std::vector<uint8_t>& BlockBuffer() {
  thread_local std::vector<uint8_t> buf;
  return buf;
}

struct ReleaseLarge {
  std::vector<uint8_t>& buf;
  ~ReleaseLarge() {
    if (buf.capacity() > kKeepBlockBytes) std::vector<uint8_t>().swap(buf);
  }
};

Value BytesValue(std::span<const uint8_t> b) { return Value::Blob(Bytes(b.begin(), b.end())); }

}  // namespace

Error fDataAddRow(ConnT& c) {
  Result<SeriesRequest> req = ReadSeriesRequest(c);
  if (!req) return req.error();
  TideBufT& rd = req->rd;
  RowView row;
  row.id = req->id;
  row.cls = rd.GetByte().value_or(0);
  std::optional<int64_t> t = rd.GetInt();
  if (!t) return c.SendError(texts::InvalidTime);
  row.time = *t;
  if (row.cls == engine::ClassRows || row.cls == engine::ClassBlob) {
    int64_t len = 8;
    if (row.cls == engine::ClassBlob) {
      std::optional<int32_t> l = rd.GetInt32();
      if (!l || *l <= 0) return c.SendError(texts::InvalidLenValue);
      len = *l;
    }
    auto v = rd.GetBytesView(len);
    if (!v) return c.SendError(texts::InvalidValue);
    row.value = *v;
  }
  auto q = rd.GetBytesView(4);
  if (!q) return c.SendError(texts::InvalidQuality);
  std::copy(q->begin(), q->end(), row.q.begin());
  if (DetailLog()) VLOG_DEBUG("DataAddRow", row.id, row.time, BytesValue(row.value), BytesValue(*q));

  if (Error e = req->db->Put(row.id, row.time, row.value, row.q)) return c.SendError(e);
  return c.LogWrite(c.SendAck());
}

Error fAddRows(ConnT& c) {
  Result<int32_t> n = c.GetLenPacket();
  if (!n) return n.error();
  std::vector<uint8_t>& buf = BlockBuffer();
  ReleaseLarge release{buf};
  if (Error e = c.GetBuff(buf, static_cast<size_t>(*n))) {
    VLOG_ERROR(e);
    return c.SendError(e);
  }

  RowBlockReader rd(buf);
  std::optional<int64_t> handle = rd.Handle();
  if (!handle) return c.SendError(texts::BrokenPacket(c.Remote()));
  if (DetailLog()) VLOG_DEBUG("AddRows", *handle, *n);
  DbPair* p = FindHandle(c, *handle);
  if (p == nullptr) return c.SendError(errs::BaseIdNotFound);

  // Consecutive rows of one series go to the engine as one run (one hold
  // of the base's write lock), stored in order; the first failure ends the
  // block with every row before it stored. A closed engine refuses with
  // BaseNotOpened: the block stops there and says so, rather than dropping
  // its rows unreported.
  thread_local engine::WriteBatch run;
  auto stop = [](const Error&) { return false; };
  RowView row;
  for (;;) {
    const RowBlockReader::Step step = rd.Next(row);
    if (step == RowBlockReader::Step::Row && run.Joins(row.id, row.value.size())) {
      run.Push(row.id, row.time, row.value, row.q);
      continue;
    }
    if (!run.Empty()) {
      if (Error e = p->Db->Write(run, stop)) return c.SendError(e);
    }
    switch (step) {
      case RowBlockReader::Step::End:
        return c.SendAck();
      case RowBlockReader::Step::Broken:
        return c.SendError(texts::BrokenPacket(c.Remote()));
      case RowBlockReader::Step::Row:
        if (p->Db == nullptr) return c.SendError(errs::BaseNotOpened);
        run.Push(row.id, row.time, row.value, row.q);
        break;
    }
  }
}

Error fDataDeleteRow(ConnT& c) {
  Result<TimeRequest> req = ReadTimeRequest(c);
  if (!req) return req.error();
  const int64_t id = req->id;
  const int64_t t = req->time;
  if (DetailLog()) VLOG_DEBUG("DataDeleteRow", id, t, t);

  Result<int64_t> r = req->db->DelRows(id, t, t);
  if (!r) return c.SendError(r.error());
  if (*r == 0) return c.SendError(errs::DataRecNotFound);
  return c.LogWrite(c.SendAck());
}

Error fDataDeleteRows(ConnT& c) {
  Result<SeriesRequest> req = ReadSeriesRequest(c);
  if (!req) return req.error();
  TideBufT& rd = req->rd;
  const int64_t id = req->id;
  std::optional<int64_t> first = rd.GetInt();
  std::optional<int64_t> last = rd.GetInt();
  if (!first || !last) return c.SendError(texts::InvalidTime);
  if (DetailLog()) VLOG_DEBUG("DataDeleteRows", id, *first, *last);

  Result<int64_t> r = req->db->DelRows(id, *first, *last);
  if (!r) return c.SendError(r.error());
  TideBufT pkt = TideBufT::NewFlow(0, 8);
  pkt.AddInt(*r);
  return c.LogWrite(c.SendPacket(pkt));
}

}  // namespace vel::tcp

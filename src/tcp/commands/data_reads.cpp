// Point reads and boundaries (codes 21, 22, 30, 33) and range reads with
// their record sets (codes 23, 24, 25). Values are read without a decoder,
// except for thinned ranges, so clients get the stored bytes. Reserved series
// are refused: their rows are the series table's own records, not data.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/engine_timeout.h"
#include "common/errors.h"
#include "common/logger.h"
#include "engine/base/engine.h"
#include "engine/base/read_query.h"
#include "engine/series/series.h"
#include "tcp/commands/handlers.h"
#include "tcp/commands/handles.h"
#include "tcp/commands/record_set.h"
#include "tcp/commands/reply_texts.h"

namespace vel::tcp {

namespace {

using engine::RecordPointerT;
using engine::RecT;
using engine::RecWitchCP;

// A point row: time, value (8 raw bytes, or a blob), quality.
Error SendPoint(ConnT& c, const RecT& r, std::span<const uint8_t> value, bool blob) {
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(8 + (blob ? 4 : 0) + value.size() + 4));
  pkt.AddInt(r.Time);
  if (blob) pkt.AddInt32(static_cast<int32_t>(value.size()));
  pkt.AddBytes(value);
  pkt.AddBytes(r.Q);
  return c.LogWrite(c.SendPacket(pkt));
}

// A class-0 point row, whose value must be the raw 8 bytes.
Error SendRowsPoint(ConnT& c, const RecT& r) {
  const Raw8* raw = r.Value.If<Raw8>();
  if (!raw) return c.SendError(errs::DataBadValueFormat);
  return SendPoint(c, r, *raw, false);
}

std::span<const uint8_t> ByteListOf(const Value& v) {
  if (const Bytes* b = v.If<Bytes>()) return *b;
  if (const std::string* s = v.If<std::string>()) return {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
  return {};
}

// The rows a page of a rows series is read into, in their stored bytes:
// kept by the task, so a page neither allocates nor makes a Value per row.
std::vector<uint8_t>& StoredRows() {
  thread_local std::vector<uint8_t> rows;
  return rows;
}

// Whether a read's record set is its stored rows alone, sent from where
// they are after the set's head.
bool StoredAlone(const RecWitchCP& r, uint8_t cls) {
  return cls != engine::ClassBlob && (!r.Recs || r.Recs->empty());
}

// The record set of r and stored, or the refusal of its encoding; ctx as
// EncodeRecordSet takes it.
Error EncodeReply(const RecWitchCP& r, std::span<const uint8_t> stored, uint8_t cls, const ConvertT& conv,
                  const engine::Deadline* ctx, TideBufT& pkt) {
  if (StoredAlone(r, cls)) return EncodeRecordSetHead(r, stored, ctx, pkt);
  return EncodeRecordSet(r, stored, cls, conv, ctx, pkt);
}

// The reply EncodeReply made; alone: StoredAlone of its read.
Error SendReply(ConnT& c, bool alone, std::span<const uint8_t> stored, TideBufT& pkt) {
  return c.LogWrite(alone ? c.SendPacket(pkt, stored) : c.SendPacket(pkt));
}

Error SendRecordSet(ConnT& c, const RecWitchCP& r, std::span<const uint8_t> stored, uint8_t cls,
                    const ConvertT& conv) {
  TideBufT pkt;
  if (Error e = EncodeReply(r, stored, cls, conv, nullptr, pkt)) return c.SendError(e);
  return SendReply(c, StoredAlone(r, cls), stored, pkt);
}

// The class of a series' type, or the refusal already sent.
Result<uint8_t> TypeClass(ConnT& c, const engine::SeriesT& s) {
  Result<uint8_t> cls = engine::ValidSeriesType(s.Type);
  if (!cls) return c.SendError(errs::IncorrectNewSeriesType);
  return cls;
}

// The point field of codes 23 and 24, decoded, or the refusal already sent.
Result<RecordPointerT> ReadPoint(ConnT& c, TideBufT& rd) {
  std::optional<std::string_view> text = rd.GetStringView();
  if (!text) return c.SendError(texts::InvalidCP);
  RecordPointerT cp;
  if (Error e = cp.Decode(*text)) return c.SendError(e);
  return cp;
}

// The fields that end codes 24 and 25 (minimal and maximal time, dpi) and
// what the series they read gives: its type class and, for a thinned range,
// its decoder.
struct RangeFields {
  int64_t min = 0, max = 0;
  int16_t dpi = 0;
  uint8_t cls = engine::ClassRows;
  Decoder dec = nullptr;
};

// The series of id as the engine's face looks it up (null when absent), or
// the refusal of a reserved id already sent.
Result<engine::SeriesPtr> FindSeries(ConnT& c, const engine::Engine& db, int64_t id) {
  Result<engine::SeriesPtr> s = db.FindSeries(id);
  if (!s) return c.SendError(s.error());
  return s;
}

// The range fields at rd's position for series s (FindSeries' result), or
// the refusal already sent.
Result<RangeFields> ReadRange(ConnT& c, TideBufT& rd, const engine::Engine& db, const engine::SeriesPtr& s) {
  RangeFields f;
  std::optional<int64_t> min = rd.GetInt();
  if (!min) return c.SendError(texts::InvalidMinTime);
  std::optional<int64_t> max = rd.GetInt();
  if (!max) return c.SendError(texts::InvalidMaxTime);
  std::optional<int16_t> dpi = rd.GetInt16();
  if (!dpi) return c.SendError(texts::InvalidDpi);
  if (!s) return c.SendError(texts::InvalidRecordPointer);
  Result<uint8_t> cls = TypeClass(c, *s);
  if (!cls) return cls.error();
  f.min = *min;
  f.max = *max;
  f.dpi = *dpi;
  f.cls = *cls;
  f.dec = f.dpi != 0 ? db.Converter().GetConverter(s->Type) : nullptr;
  return f;
}

}  // namespace

Error fGetValueAtTime(ConnT& c) {
  Result<TimeRequest> req = ReadTimeRequest(c);
  if (!req) return req.error();
  engine::Engine& db = *req->db;
  const int64_t id = req->id;
  if (DetailLog()) VLOG_DEBUG("GetValueAtTime", id, req->time);

  engine::ReadResult got;
  if (Error e = db.Read(engine::ReadQuery::AtTime(id, req->time, nullptr, false), got)) return c.SendError(e);
  const RecT* r = &got.row;
  Result<engine::SeriesPtr> s = FindSeries(c, db, id);
  if (!s) return s.error();
  if (!*s) return c.SendError(texts::InvalidRecordPointer);
  if ((*s)->Class == engine::ClassBlob) {
    const Bytes* b = r->Value.If<Bytes>();
    if (!b) return c.SendError(errs::DataBadValueFormat);
    return SendPoint(c, *r, *b, true);
  }
  return SendRowsPoint(c, *r);
}

Error fGetLastValue(ConnT& c) {
  Result<SeriesRequest> req = ReadSeriesRequest(c);
  if (!req) return req.error();
  engine::Engine& db = *req->db;
  const int64_t id = req->id;
  Result<engine::SeriesPtr> s = FindSeries(c, db, id);
  if (!s) return s.error();
  if (!*s) return c.SendError(texts::InvalidRecordPointer);
  Result<uint8_t> cls = TypeClass(c, **s);
  if (!cls) return cls.error();
  if (DetailLog()) VLOG_DEBUG("GetLastValue", id);

  engine::ReadResult got;
  if (Error e = db.Read(engine::ReadQuery::Last(id, nullptr), got)) return c.SendError(e);
  const RecT* r = &got.row;
  if (*cls == engine::ClassBlob) return SendPoint(c, *r, ByteListOf(r->Value), true);
  return SendRowsPoint(c, *r);
}

Error fDataGetBoundary(ConnT& c) {
  Result<SeriesRequest> req = ReadSeriesRequest(c);
  if (!req) return req.error();
  engine::Engine& db = *req->db;
  const int64_t id = req->id;
  if (DetailLog()) VLOG_DEBUG("DataGetBoundary", id);

  engine::ReadResult got;
  if (Error e = db.Read(engine::ReadQuery::Ends(id), got)) return c.SendError(e);
  const engine::Boundary* bd = &got.ends;

  std::string first, last;
  bd->Start.AppendString(first);
  bd->End.AppendString(last);
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(3 * 8 + 8 + first.size() + last.size()));
  pkt.AddInt(bd->Min);
  pkt.AddInt(bd->Max);
  pkt.AddInt(bd->Rows);
  pkt.AddString(first);
  pkt.AddString(last);
  return c.LogWrite(c.SendPacket(pkt));
}

Error fDataGetCP(ConnT& c) {
  Result<TimeRequest> req = ReadTimeRequest(c);
  if (!req) return req.error();
  const int64_t id = req->id;
  if (DetailLog()) VLOG_DEBUG("DataGetCP", id, req->time);

  engine::ReadResult got;
  if (Error e = req->db->Read(engine::ReadQuery::Point(id, req->time), got)) return c.SendError(e);
  std::string text;
  got.point.AppendString(text);
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(4 + text.size()));
  pkt.AddString(text);
  return c.LogWrite(c.SendPacket(pkt));
}

Error fDataGetFromCP(ConnT& c) {
  // One time-out (the web time-out) for the read and the encoding of its
  // rows.
  const engine::Deadline ctx = c.Ctx().Within(EngineTimeout());
  Result<DataRequest> req = ReadDataRequest(c);
  if (!req) return req.error();
  TideBufT& rd = req->rd;
  engine::Engine& db = *req->db;
  Result<RecordPointerT> cp = ReadPoint(c, rd);
  if (!cp) return cp.error();
  Result<engine::SeriesPtr> found = FindSeries(c, db, cp->Id);
  if (!found) return found.error();
  const engine::SeriesPtr s = *found;
  if (!s) return c.SendError(texts::InvalidRecordPointer);
  std::optional<uint8_t> dir = rd.GetByte();
  if (!dir || *dir > 3) return c.SendError(texts::InvalidDirect);
  std::optional<int64_t> limit = rd.GetInt();
  if (!limit || *limit < 1) return c.SendError(texts::InvalidLimit);
  if (DetailLog()) VLOG_DEBUG("DataGetFromCP", cp->String(), *limit, *dir);

  std::vector<uint8_t>& stored = StoredRows();
  engine::ReadResult got;
  if (Error e = db.Read(engine::ReadQuery::FromPoint(*cp, {.limit = *limit, .direction = *dir, .stored = &stored}),
                        got, ctx))
    return c.SendError(e);
  RecWitchCP& out = got.rows;
  TideBufT pkt;
  if (Error e = EncodeReply(out, stored, s->Class, db.Converter(), &ctx, pkt)) {
    out.Recs.reset();
    if (e.Is(ErrDeadlineExceeded) || e.Is(ErrCanceled)) {
      VLOG_DEBUG(e);
      Error sent = c.SendError(e);
      return sent ? sent : e;
    }
    return c.SendError(e);
  }
  const bool alone = StoredAlone(out, s->Class);
  out.Recs.reset();
  return SendReply(c, alone, stored, pkt);
}

Error fDataGetRangeFromCP(ConnT& c) {
  Result<DataRequest> req = ReadDataRequest(c);
  if (!req) return req.error();
  TideBufT& rd = req->rd;
  engine::Engine& db = *req->db;
  Result<RecordPointerT> cp = ReadPoint(c, rd);
  if (!cp) return cp.error();
  // Looked up here, before the fields, so that a reserved id is refused
  // first; an absent series after them.
  Result<engine::SeriesPtr> s = FindSeries(c, db, cp->Id);
  if (!s) return s.error();
  std::optional<uint8_t> dir = rd.GetByte();
  if (!dir) return c.SendError(texts::InvalidDirect);
  std::optional<int64_t> limit = rd.GetInt();
  if (!limit || *limit < 1) return c.SendError(texts::InvalidLimit);
  Result<RangeFields> f = ReadRange(c, rd, db, *s);
  if (!f) return f.error();
  if (DetailLog()) VLOG_DEBUG("DataGetRangeFromCP", cp->String(), f->min, f->max, *limit, *dir, f->dpi);

  std::vector<uint8_t>& stored = StoredRows();
  const engine::ReadParams p{.min = f->min,
                             .max = f->max,
                             .limit = *limit,
                             .direction = *dir,
                             .dpi = f->dpi,
                             .conv = f->dec,
                             .stored = &stored};
  engine::ReadResult got;
  if (Error e = db.Read(engine::ReadQuery::FromPoint(*cp, p), got, c.Ctx())) return c.SendError(e);
  return SendRecordSet(c, got.rows, stored, f->cls, db.Converter());
}

Error fGetRangeDirection(ConnT& c) {
  Result<SeriesRequest> req = ReadSeriesRequest(c);
  if (!req) return req.error();
  TideBufT& rd = req->rd;
  engine::Engine& db = *req->db;
  const int64_t id = req->id;
  // Looked up here, as in fDataGetRangeFromCP.
  Result<engine::SeriesPtr> s = FindSeries(c, db, id);
  if (!s) return s.error();
  std::optional<uint8_t> dir = rd.GetByte();
  if (!dir) return c.SendError(texts::InvalidDirect);
  // A missing limit counts as 0, so a request that ends here is refused by
  // the next field.
  int64_t limit = rd.GetInt().value_or(0);
  if (limit < 0) return c.SendError(texts::InvalidLimit);
  if (limit == 0 || limit > engine::GetRangeLimitSimple) limit = engine::GetRangeLimitSimple;
  Result<RangeFields> f = ReadRange(c, rd, db, *s);
  if (!f) return f.error();
  if (DetailLog()) VLOG_DEBUG("GetRangeDirection", id, f->min, f->max, limit, *dir, f->dpi);

  std::vector<uint8_t>& stored = StoredRows();
  const engine::ReadParams p{.min = f->min,
                             .max = f->max,
                             .limit = limit,
                             .direction = *dir,
                             .dpi = f->dpi,
                             .conv = f->dec,
                             .stored = &stored};
  engine::ReadResult got;
  if (Error e = db.Read(engine::ReadQuery::Direction(id, p), got, c.Ctx())) return c.SendError(e);
  return SendRecordSet(c, got.rows, stored, f->cls, db.Converter());
}

}  // namespace vel::tcp

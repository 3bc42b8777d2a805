#include "tcp/commands/record_set.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "engine/series/series.h"

namespace vel::tcp {

namespace {

constexpr size_t kRowFixed = 8 + 4;  // time, quality
constexpr size_t kHeaderFixed = 4 + 4 + 1 + 8;
constexpr size_t kCtxEvery = 64;
constexpr size_t kStoredRow = static_cast<size_t>(engine::kRowSize);

std::span<const uint8_t> BytesOf(const Value& v) {
  if (const Bytes* b = v.If<Bytes>()) return *b;
  if (const std::string* s = v.If<std::string>()) return {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
  if (const Raw8* r = v.If<Raw8>()) return *r;
  return {};
}

bool IsByteForm(const Value& v) { return v.is(Kind::Bytes) || v.is(Kind::Text) || v.is(Kind::Raw8); }

// The 8 bytes of a class-0 value.
Error Eight(const Value& v, const ConvertT& conv, Raw8& out) {
  if (const Raw8* r = v.If<Raw8>()) {
    out = *r;
    return {};
  }
  // A CHAR decodes to a one-character text; rows of a class-0 series stay 8
  // bytes, so it goes back as the number it is stored as.
  if (const std::string* s = v.If<std::string>(); s && s->size() == 1)
    return conv.ValToBinaryAs(Value::U8(static_cast<uint8_t>((*s)[0])), out);
  if (conv.ValToBinaryAs(v, out)) return karo::InvalidType;
  return {};
}

}  // namespace

size_t ValueSize(const Value& v, uint8_t cls) {
  if (cls != engine::ClassBlob) return 8;
  return 4 + (IsByteForm(v) ? BytesOf(v).size() : 8);
}

Error AppendValue(TideBufT& pkt, const Value& v, uint8_t cls, const ConvertT& conv) {
  if (cls == engine::ClassBlob && IsByteForm(v)) {
    std::span<const uint8_t> b = BytesOf(v);
    pkt.AddInt32(static_cast<int32_t>(b.size()));
    pkt.AddBytes(b);
    return {};
  }
  Raw8 eight;
  if (Error e = Eight(v, conv, eight)) return e;
  if (cls == engine::ClassBlob) pkt.AddInt32(8);
  pkt.AddBytes(eight);
  return {};
}

Error EncodeRecordSet(const engine::RecWitchCP& r, uint8_t cls, const ConvertT& conv, const engine::Deadline* ctx,
                      TideBufT& pkt) {
  return EncodeRecordSet(r, {}, cls, conv, ctx, pkt);
}

namespace {

// The points of r as texts, reused by the task's next record set: a page
// costs no allocation here.
struct Points {
  std::string& start;
  std::string& end;
};
Points PointsOf(const engine::RecWitchCP& r) {
  thread_local std::string start, end;
  start.clear();
  end.clear();
  if (r.StartCP) r.StartCP->AppendString(start);
  if (r.EndCP) r.EndCP->AppendString(end);
  return {start, end};
}

// A new data-reply packet of room bytes beyond the record set's head, the
// head (points, continuation, count) written.
void NewSet(const engine::RecWitchCP& r, const Points& pt, size_t count, size_t room, TideBufT& pkt) {
  pkt = TideBufT::NewFlow(0, static_cast<int64_t>(kHeaderFixed + pt.start.size() + pt.end.size() + room));
  pkt.AddString(pt.start);
  pkt.AddString(pt.end);
  pkt.AddBool(r.HasContinuation);
  pkt.AddInt(static_cast<int64_t>(count));
}

}  // namespace

Error EncodeRecordSetHead(const engine::RecWitchCP& r, std::span<const uint8_t> stored, const engine::Deadline* ctx,
                          TideBufT& pkt) {
  if (ctx) {
    if (Error e = ctx->Err()) return e;
  }
  NewSet(r, PointsOf(r), stored.size() / kStoredRow, 0, pkt);
  return {};
}

Error EncodeRecordSet(const engine::RecWitchCP& r, std::span<const uint8_t> stored, uint8_t cls,
                      const ConvertT& conv, const engine::Deadline* ctx, TideBufT& pkt) {
  const Points pt = PointsOf(r);
  const engine::RecList* rows = r.Recs.get();
  const size_t n = rows ? rows->size() : 0;
  const size_t sn = stored.size() / kStoredRow;
  const bool blob = cls == engine::ClassBlob;

  size_t size = n * kRowFixed + sn * (blob ? kRowFixed + 12 : kStoredRow);
  if (cls != engine::ClassBlob) {
    size += n * 8;
  } else {
    for (size_t i = 0; i < n; ++i) size += ValueSize((*rows)[i].Value, cls);
  }
  NewSet(r, pt, n + sn, size, pkt);
  for (size_t i = 0; i < n; ++i) {
    if (ctx && i % kCtxEvery == 0) {
      if (Error e = ctx->Err()) {
        pkt.Free();
        return e;
      }
    }
    const engine::RecT& row = (*rows)[i];
    // The common row, raw stored bytes of a class-0 series, in one piece.
    if (const Raw8* raw = row.Value.If<Raw8>(); raw && cls != engine::ClassBlob) {
      uint8_t* p = pkt.AddRoom(kRowFixed + 8);
      StoreBE64(p, static_cast<uint64_t>(row.Time));
      std::memcpy(p + 8, raw->data(), 8);
      std::memcpy(p + 16, row.Q.data(), 4);
      continue;
    }
    pkt.AddInt(row.Time);
    if (Error e = AppendValue(pkt, row.Value, cls, conv)) {
      pkt.Free();
      return e;
    }
    pkt.AddBytes(row.Q);
  }
  // In runs that end where the context is looked at, as row by row.
  for (size_t j = 0; j < sn;) {
    const size_t at = n + j;
    if (ctx && at % kCtxEvery == 0) {
      if (Error e = ctx->Err()) {
        pkt.Free();
        return e;
      }
    }
    const size_t part = std::min(kCtxEvery - at % kCtxEvery, sn - j);
    const std::span<const uint8_t> bytes = stored.subspan(j * kStoredRow, part * kStoredRow);
    j += part;
    if (!blob) {
      std::memcpy(pkt.AddRoom(bytes.size()), bytes.data(), bytes.size());
      continue;
    }
    // Never met by a read (a blob series fills the list): its 8 bytes as
    // the blob a raw value is.
    for (size_t k = 0; k < bytes.size(); k += kStoredRow) {
      pkt.AddBytes(bytes.subspan(k, 8));
      pkt.AddInt32(8);
      pkt.AddBytes(bytes.subspan(k + 8, 12));
    }
  }
  return {};
}

}  // namespace vel::tcp

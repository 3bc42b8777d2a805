#include "engine/series/rec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <string_view>
#include <utility>

#include "common/json_number.h"
#include "common/text_form.h"
#include "engine/series/web_row.h"

namespace vel::engine {
namespace {

template <class Seq>
void AppendByteArray(std::string& out, const Seq& bytes) {
  out.push_back('[');
  bool first = true;
  for (uint8_t b : bytes) {
    if (!first) out.push_back(',');
    first = false;
    AppendUint(out, b);
  }
  out.push_back(']');
}

template <class F>
void AppendFloat(std::string& out, F v) {
  AppendFloatText(out, static_cast<double>(v), std::is_same_v<F, float>);
}

void AppendValueJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::None: out.append("null"); break;
    case Kind::F32: AppendFloat(out, *v.If<float>()); break;
    case Kind::F64: AppendFloat(out, *v.If<double>()); break;
    case Kind::Bytes: AppendByteArray(out, *v.If<Bytes>()); break;
    case Kind::Raw8: AppendByteArray(out, *v.If<Raw8>()); break;
    case Kind::Map:
    case Kind::List: {
      JsonWriter w;
      w.WriteValue(v);
      out.append(w.str());
      break;
    }
    default: AppendValueText(out, v); break;  // integers and bools
  }
}

}  // namespace

size_t JsonRoom(const Value& v) {
  constexpr size_t kRow = 96;  // the row's other fields
  if (const Bytes* b = v.If<Bytes>()) return kRow + 4 * b->size();  // "255,"
  if (const std::string* s = v.If<std::string>()) return kRow + s->size() + s->size() / 8;
  return kRow;
}

void RecsReturn::operator()(RecList* list) const noexcept {
  if (pool) pool->Give(list);
  else delete list;
}

RecsPool::RecsPool(size_t maxLists, size_t maxRoom) : maxLists_(maxLists), maxRoom_(maxRoom) {
  idle_.reserve(maxLists_);
}

RecsPool::~RecsPool() {
  for (RecList* l : idle_) delete l;
}

RecsPtr RecsPool::New(size_t room) {
  room = std::min(room, maxRoom_);
  RecList* list = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      size_t best = 0;
      for (size_t i = 1; i < idle_.size(); ++i) {
        const size_t c = idle_[i]->capacity(), b = idle_[best]->capacity();
        // Smallest room that fits; while none fits, the roomiest.
        if (b < room ? c > b : (c >= room && c < b)) best = i;
      }
      list = idle_[best];
      idle_[best] = idle_.back();
      idle_.pop_back();
    }
  }
  if (!list) list = new RecList();
  list->reserve(room);
  return RecsPtr(list, RecsReturn{this});
}

void RecsPool::Give(RecList* list) noexcept {
  if (!list) return;
  // Rows may own text or blob bytes: free them outside the lock.
  list->clear();
  if (list->capacity() <= maxRoom_) {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxLists_) {
      idle_.push_back(list);  // within the reserved room: cannot throw
      return;
    }
  }
  delete list;
}

size_t RecsPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

RecsPool& ProcessRecsPool() {
  static RecsPool* const pool = new RecsPool();  // never destroyed: lists may come back while the process exits
  return *pool;
}

RecsPtr NewRecs(size_t room) { return ProcessRecsPool().New(room); }

void FreeRecs(RecsPtr list) { list.reset(); }

void AppendJson(std::string& out, const RecT& r) {
  char row[kMaxFixedRec];
  if (char* end = WriteFixedRec(row, r)) {
    out.append(row, end);
    return;
  }
  out.append("{\"Time\":");
  AppendInt(out, r.Time);
  out.append(",\"Value\":");
  if (const std::string* text = r.Value.If<std::string>()) {
    // Byte for byte the general writer's compact form of a RecJsonT.
    AppendJsonString(out, *text);
    out.append(",\"Q\":");
  } else {
    AppendValueJson(out, r.Value);
    out.append(",\"Q\": ");
  }
  AppendUint(out, QualityNumber(r.Q));
  out.push_back('}');
}

std::string MarshalJSON(const RecT& r) {
  std::string s;
  AppendJson(s, r);
  return s;
}

void WriteJson(JsonWriter& w, const RecT& r) { w.RawJson(MarshalJSON(r)); }

void WriteJson(JsonWriter& w, const RecJsonT& r) {
  w.BeginObject();
  w.Key("Time"), w.Int(r.Time);
  w.Key("Value"), w.String(r.Value);
  w.Key("Q"), w.Uint(r.Q);
  w.EndObject();
}

namespace {

template <class Result, class WriteRecs>
void WriteResult(JsonWriter& w, const Result& r, WriteRecs&& recs) {
  w.BeginObject();
  w.Key("Recs");
  recs();
  w.Key("StartCP");
  WriteJson(w, r.StartCP);
  w.Key("EndCP");
  WriteJson(w, r.EndCP);
  w.Key("HasContinuation");
  w.Bool(r.HasContinuation);
  w.EndObject();
}

}  // namespace

void WriteJson(JsonWriter& w, const RecWitchCP& r) {
  WriteResult(w, r, [&] {
    if (!r.Recs) {
      w.Null();
      return;
    }
    w.BeginArray();
    std::string rec;  // one buffer for the page, not one per row
    rec.reserve(128);
    for (const RecT& x : *r.Recs) {
      rec.clear();
      AppendJson(rec, x);
      w.RawJson(rec);
    }
    w.EndArray();
  });
}

std::string MarshalJSON(const RecWitchCP& r) {
  JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

namespace {

template <size_t N>
char* Put(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

template <class T>
char* PutInt(char* p, T v) {
  return std::to_chars(p, p + 24, v).ptr;
}

template <class Seq>
char* PutByteArray(char* p, const Seq& bytes) {
  *p++ = '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) *p++ = ',';
    p = PutInt(p, bytes[i]);
  }
  *p++ = ']';
  return p;
}

// The value of a fixed-size kind as AppendWebRow writes it; null for the
// other kinds and for non-finite floats.
char* PutFixedValue(char* p, const Value& v) {
  switch (v.kind()) {
    case Kind::None: return Put(p, "null");
    case Kind::Bool: return *v.If<bool>() ? Put(p, "true") : Put(p, "false");
    case Kind::I8: return PutInt(p, *v.If<int8_t>());
    case Kind::I16: return PutInt(p, *v.If<int16_t>());
    case Kind::I32: return PutInt(p, *v.If<int32_t>());
    case Kind::I64: return PutInt(p, *v.If<int64_t>());
    case Kind::U8: return PutInt(p, *v.If<uint8_t>());
    case Kind::U16: return PutInt(p, *v.If<uint16_t>());
    case Kind::U32: return PutInt(p, *v.If<uint32_t>());
    case Kind::U64: return PutInt(p, *v.If<uint64_t>());
    case Kind::F64: return std::isfinite(*v.If<double>()) ? WriteJsonNumber(p, *v.If<double>()) : nullptr;
    case Kind::F32: return std::isfinite(*v.If<float>()) ? WriteJsonNumber(p, *v.If<float>()) : nullptr;
    case Kind::Raw8: return PutByteArray(p, *v.If<Raw8>());
    default: return nullptr;
  }
}

// The value of a fixed-size kind in its default text form, as
// AppendValueJson writes it; null for the other kinds.
char* PutFixedText(char* p, const Value& v) {
  switch (v.kind()) {
    case Kind::F64: return WriteFloatText(p, *v.If<double>(), false);
    case Kind::F32: return WriteFloatText(p, *v.If<float>(), true);
    case Kind::Raw8: return PutByteArray(p, *v.If<Raw8>());
    default: return PutFixedValue(p, v);  // integers and bools are one form
  }
}

// The RecWebT text of a row laid out directly, for the value kinds the
// decoders give; false (out unchanged) for those only the general writer
// handles: maps, lists and non-finite floats, whose error it records.
bool AppendWebRow(std::string& out, int64_t time, int32_t nsOfTime, const Value& v, uint32_t q) {
  char row[kMaxFixedWebRow];
  if (char* end = WriteFixedWebRow(row, time, nsOfTime, v, q)) {
    out.append(row, end);
    return true;
  }
  const Kind k = v.kind();
  if (k != Kind::Text && k != Kind::Bytes) return false;
  out.append("{\"Time\":");
  AppendInt(out, time);
  out.append(",\"NsOfTime\":");
  AppendInt(out, nsOfTime);
  out.append(",\"Value\":");
  if (k == Kind::Text) AppendJsonString(out, *v.If<std::string>());
  else AppendByteArray(out, *v.If<Bytes>());
  out.append(",\"Q\":");
  AppendUint(out, q);
  out.push_back('}');
  return true;
}

}  // namespace

char* WriteFixedWebRow(char* p, int64_t time, int32_t nsOfTime, const Value& v, uint32_t q) {
  p = Put(p, "{\"Time\":");
  p = PutInt(p, time);
  p = Put(p, ",\"NsOfTime\":");
  p = PutInt(p, nsOfTime);
  p = Put(p, ",\"Value\":");
  p = PutFixedValue(p, v);
  if (!p) return nullptr;
  p = Put(p, ",\"Q\":");
  p = PutInt(p, q);
  *p++ = '}';
  return p;
}

char* WriteFixedRec(char* p, const RecT& r) {
  p = Put(p, "{\"Time\":");
  p = PutInt(p, r.Time);
  p = Put(p, ",\"Value\":");
  p = PutFixedText(p, r.Value);
  if (!p) return nullptr;
  p = Put(p, ",\"Q\": ");
  p = PutInt(p, QualityNumber(r.Q));
  *p++ = '}';
  return p;
}

void WriteWebRow(JsonWriter& w, int64_t time, int32_t nsOfTime, const Value& v, uint32_t q, std::string& scratch) {
  // A blob or text goes straight into the writer's text: one may be
  // hundreds of megabytes.
  if (const Kind k = v.kind(); k == Kind::Text || k == Kind::Bytes) {
    w.RawJsonWith(JsonRoom(v), [&](std::string& out) { AppendWebRow(out, time, nsOfTime, v, q); });
    return;
  }
  scratch.clear();
  if (AppendWebRow(scratch, time, nsOfTime, v, q)) {
    w.RawJson(scratch);
    return;
  }
  WriteWebRow(w, time, nsOfTime, v, q);
}

void WriteWebRow(JsonWriter& w, int64_t time, int32_t nsOfTime, const Value& v, uint32_t q) {
  w.BeginObject();
  w.Key("Time"), w.Int(time);
  w.Key("NsOfTime"), w.Int(nsOfTime);
  w.Key("Value");
  if (const Bytes* b = v.If<Bytes>()) {
    w.BeginArray();
    for (uint8_t x : *b) w.Uint(x);
    w.EndArray();
  } else {
    w.WriteValue(v);  // the raw 8 bytes come out as an array there too
  }
  w.Key("Q"), w.Uint(q);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RecWebT& r) { WriteWebRow(w, r.Time, r.NsOfTime, r.Value, r.Q); }

void WriteJson(JsonWriter& w, const RecWitchWebCP& r) {
  WriteResult(w, r, [&] {
    w.BeginArray();
    for (const RecWebT& x : r.Recs) WriteJson(w, x);
    w.EndArray();
  });
}

}  // namespace vel::engine

/*
 * Turns series records into their stored MessagePack form and their client JSON form and back, and
 * answers small questions about ids, type codes and transit values. Both readers first get a
 * generic Value from a parser, then pick known keys out of it with typed helpers that turn a wrong
 * kind or range into an error. On failure they differ: decode fills the record in place, while
 * UnmarshalJSONValue works on a copy and moves it in last. Transit values, the lifetime and the
 * System flag travel only in the stored form.
 */
#include "engine/series/series.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack/pack.hpp>

#include "common/errors.h"
#include "common/json_reader.h"
#include "store/msgpack_codec.h"

namespace vel::engine {

Result<std::string> TransitValue(const std::optional<TransitMap>& values, std::string_view key) {
  // A record without a map and a map without the key give the same error, so a caller cannot tell
  // the two apart.
  if (!values) return errs::IncorrectSeriesTransitValueKey;
  auto it = values->find(key);
  if (it == values->end()) return errs::IncorrectSeriesTransitValueKey;
  return it->second;
}

Error CheckClientSeriesId(int64_t id) {
  // The test has no lower bound, so ids below SeriesInfoId are refused along with the reserved
  // range.
  if (IsReservedId(id)) return errs::SeriesInvalidId;
  return {};
}

Result<uint8_t> ValidSeriesType(int64_t type) {
  // The code is tested at its full int64 width, so 257 is refused and cannot pass for 1 through
  // narrowing.
  if (type < 0 || type > 28 || type == 12) return errs::IncorrectNewSeriesType;
  if (type == 19 || type == 20 || type == 28) return ClassBlob;
  return ClassRows;
}

SeriesT SystemSeries() {
  SeriesT s;
  s.Name = ".sys";
  s.Id = SeriesInfoId;
  s.Looping.Type = LoopNone;
  s.Class = ClassBlob;
  s.System = true;
  return s;
}

// --- stored form --------------------------------------------------------------

namespace {

using Packer = store::MsgpackPacker;
using Sink = store::MsgpackSink;
constexpr uint64_t kMaxLen = store::kMsgpackMaxLen;

Error TooLong() { return store::MsgpackTooLong(); }

bool PackStr(Packer& pk, std::string_view s) { return store::PackMsgpackStr(pk, s); }

// Keys are short literals.
void PackKey(Packer& pk, std::string_view k) { PackStr(pk, k); }

Error Bad(std::string_view field, std::string_view what) {
  return Error::Text("msgpack: series field " + std::string(field) + ": " + std::string(what));
}

// Widens any integer kind to int64. None counts as 0, which is how a stored nil becomes a zero
// value in GetI64 and GetU8. A uint64 above the int64 maximum is refused, as the cast would turn
// it negative; bools, floats and texts are refused too.
bool AsI64(const Value& v, int64_t& out) {
  switch (v.kind()) {
    case Kind::I8: out = *v.If<int8_t>(); return true;
    case Kind::I16: out = *v.If<int16_t>(); return true;
    case Kind::I32: out = *v.If<int32_t>(); return true;
    case Kind::I64: out = *v.If<int64_t>(); return true;
    case Kind::U8: out = *v.If<uint8_t>(); return true;
    case Kind::U16: out = *v.If<uint16_t>(); return true;
    case Kind::U32: out = *v.If<uint32_t>(); return true;
    case Kind::U64: {
      const uint64_t u = *v.If<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(u);
      return true;
    }
    case Kind::None: out = 0; return true;
    default: return false;
  }
}

Error GetI64(const Value& v, std::string_view field, int64_t& out) {
  if (!AsI64(v, out)) return Bad(field, "not an int64");
  return {};
}

Error GetU8(const Value& v, std::string_view field, uint8_t& out) {
  int64_t x = 0;
  // The range is checked on the wide value before the cast: 300 is an error here, where a bare
  // cast would store 44.
  if (!AsI64(v, x) || x < 0 || x > 255) return Bad(field, "not a uint8");
  out = static_cast<uint8_t>(x);
  return {};
}

// Takes both MessagePack text and binary, copying the bytes as they are, without a UTF-8 check.
// Nil gives an empty text.
Error GetText(const Value& v, std::string_view field, std::string& out) {
  if (const auto* s = v.If<std::string>()) {
    out = *s;
  } else if (const auto* b = v.If<Bytes>()) {
    out.assign(b->begin(), b->end());
  } else if (v.empty()) {
    out.clear();
  } else {
    return Bad(field, "not a string");
  }
  return {};
}

Error GetBool(const Value& v, std::string_view field, bool& out) {
  if (const auto* b = v.If<bool>()) {
    out = *b;
  } else if (v.empty()) {
    out = false;
  } else {
    return Bad(field, "not a bool");
  }
  return {};
}

Error GetTransit(const Value& v, std::optional<TransitMap>& out) {
  // Nil leaves the optional empty, while an empty map gives a present map with no entries; encode
  // writes the two differently, so the distinction survives a round trip. The entries are gathered
  // in a local map, so a bad value leaves the optional empty, not half filled.
  out.reset();
  if (v.empty()) return {};
  const ValueMap* m = v.IfMap();
  if (!m) return Bad("TransitValues", "not a map");
  TransitMap t;
  for (const auto& [k, x] : *m) {
    std::string s;
    if (Error e = GetText(x, "TransitValues", s)) return e;
    t.emplace(k, std::move(s));
  }
  out = std::move(t);
  return {};
}

Error GetLooping(const Value& v, LoopingT& out) {
  out = LoopingT{};
  if (v.empty()) return {};
  const ValueMap* m = v.IfMap();
  if (!m) return Bad("Looping", "not a map");
  for (const auto& [k, x] : *m) {
    Error e;
    if (k == "Type") e = GetU8(x, "Looping.Type", out.Type);
    else if (k == "Lt") e = GetText(x, "Looping.Lt", out.Lt);
    else if (k == "LifeTime") e = GetI64(x, "Looping.LifeTime", out.LifeTime);
    // An unknown key matches no branch and leaves e as no error, so it is skipped. A bad known key
    // stops the loop with the earlier fields already set.
    if (e) return e;
  }
  return {};
}

}  // namespace

Error SeriesT::encode(std::string& out) const {
  Sink sink{&out};
  Packer pk(sink);
  // The count must equal the number of keys packed below; adding or dropping a field without
  // changing it makes the reader take too few or too many entries.
  pk.pack_map(9);
  PackKey(pk, "Name");
  if (!PackStr(pk, Name)) return TooLong();
  PackKey(pk, "Type");
  pk.pack_int64(Type);
  PackKey(pk, "Id");
  // The fixed-width call takes 9 bytes whatever the value, whereas pack_int64 picks the shortest
  // form: an Id of 1 is still 0xd3 and eight bytes, a Type of 1 is one byte.
  pk.pack_fix_int64(Id);
  PackKey(pk, "Comment");
  if (!PackStr(pk, Comment)) return TooLong();
  PackKey(pk, "ViewTimeMod");
  pk.pack_int64(ViewTimeMod);
  PackKey(pk, "TransitValues");
  if (!TransitValues) {
    pk.pack_nil();
  } else {
    // Checked before the cast to uint32_t, which would otherwise cut a larger size down to a wrong
    // entry count.
    if (TransitValues->size() > kMaxLen) return TooLong();
    pk.pack_map(static_cast<uint32_t>(TransitValues->size()));
    for (const auto& [k, v] : *TransitValues) {
      if (!PackStr(pk, k) || !PackStr(pk, v)) return TooLong();
    }
  }
  PackKey(pk, "Looping");
  pk.pack_map(3);
  PackKey(pk, "Type");
  pk.pack_fix_uint8(Looping.Type);
  PackKey(pk, "Lt");
  if (!PackStr(pk, Looping.Lt)) return TooLong();
  PackKey(pk, "LifeTime");
  pk.pack_fix_int64(Looping.LifeTime);
  PackKey(pk, "Class");
  pk.pack_fix_uint8(Class);
  PackKey(pk, "System");
  if (System) pk.pack_true();
  else pk.pack_false();
  return {};
}

Error SeriesT::decode(std::span<const uint8_t> in) {
  Result<Value> v = store::DecodeMsgpack({reinterpret_cast<const char*>(in.data()), in.size()}, 32);
  if (!v) return v.error();
  const ValueMap* m = v->IfMap();
  // Up to here the record is untouched. The reset that follows clears values from earlier use, so
  // keys absent from the map end up at their defaults; an error in the loop leaves a mix of new
  // and default fields.
  if (!m) return Error::Text("msgpack: series record is not a map");
  *this = SeriesT{};
  for (const auto& [k, x] : *m) {
    Error e;
    if (k == "Name") e = GetText(x, k, Name);
    else if (k == "Type") e = GetI64(x, k, Type);
    else if (k == "Id") e = GetI64(x, k, Id);
    else if (k == "Comment") e = GetText(x, k, Comment);
    else if (k == "ViewTimeMod") e = GetI64(x, k, ViewTimeMod);
    else if (k == "TransitValues") e = GetTransit(x, TransitValues);
    else if (k == "Looping") e = GetLooping(x, Looping);
    else if (k == "Class") e = GetU8(x, k, Class);
    else if (k == "System") e = GetBool(x, k, System);
    if (e) return e;
  }
  return {};
}

// --- JSON form ----------------------------------------------------------------

void WriteJson(JsonWriter& w, const SeriesT& s) {
  // The id goes out as text because JsonInt reads numbers as doubles, which are exact for every
  // integer only up to 2^53. The longest int64, "-9223372036854775808", takes 20 characters, so it
  // fits the buffer and the result of to_chars needs no check.
  char id[24];
  const auto r = std::to_chars(id, id + sizeof id, s.Id);
  w.BeginObject();
  w.Key("name");
  w.String(s.Name);
  w.Key("type");
  w.Int(s.Type);
  w.Key("id");
  w.String({id, static_cast<size_t>(r.ptr - id)});
  w.Key("comment");
  w.String(s.Comment);
  w.Key("view_time_mod");
  w.Int(s.ViewTimeMod);
  w.Key("looping");
  w.BeginObject();
  w.Key("type");
  w.Uint(s.Looping.Type);
  w.Key("lt");
  w.String(s.Looping.Lt);
  w.EndObject();
  w.Key("class");
  w.Uint(s.Class);
  w.EndObject();
}

std::string SeriesT::MarshalJSON() const {
  JsonWriter w;
  WriteJson(w, *this);
  return w.Take();
}

namespace {

Error JsonBad(std::string_view field, std::string_view kind) {
  return Error::Text("json: cannot unmarshal " + std::string(kind) + " into series field \"" +
                     std::string(field) + "\"");
}

const Value* Field(const ValueMap& m, std::string_view k) {
  // Null and a missing key both come back as nullptr, which lets the callers treat them alike.
  auto it = m.find(k);
  return it == m.end() || it->second.empty() ? nullptr : &it->second;
}

// A whole JSON number in [lo, end).
Error JsonInt(const ValueMap& m, std::string_view k, double lo, double end, int64_t& out) {
  out = 0;
  const Value* v = Field(m, k);
  if (!v) return {};
  const double* d = v->If<double>();
  if (!d) return JsonBad(k, KindName(v->kind()));
  // Written as a negated range test so that NaN, which fails every comparison, is refused as well.
  // The range must be checked before the cast below, since converting a double outside int64 is
  // undefined. 2.5 fails the trunc test.
  if (!(*d >= lo && *d < end) || std::trunc(*d) != *d) return JsonBad(k, "number");
  out = static_cast<int64_t>(*d);
  return {};
}

Error JsonText(const ValueMap& m, std::string_view k, std::string& out) {
  out.clear();
  const Value* v = Field(m, k);
  if (!v) return {};
  const auto* s = v->If<std::string>();
  if (!s) return JsonBad(k, v->IsNumber() ? "number" : KindName(v->kind()));
  out = *s;
  return {};
}

Error ParseDecimal(std::string_view s, int64_t& out) {
  std::string_view d = s;
  // from_chars accepts '-' but not '+', so the '+' is dropped here. "+-5" would then read as -5;
  // emptying d makes it invalid syntax instead.
  if (!d.empty() && d[0] == '+') {
    d.remove_prefix(1);
    if (!d.empty() && d[0] == '-') d = {};
  }
  const auto r = d.empty() ? std::from_chars_result{d.data(), std::errc::invalid_argument}
                           : std::from_chars(d.data(), d.data() + d.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    return Error::Text("parsing \"" + std::string(s) + "\": value out of range");
  }
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) {
    return Error::Text("parsing \"" + std::string(s) + "\": invalid syntax");
  }
  return {};
}

// Both bounds are powers of two and so exact as doubles. The largest int64, 2^63 - 1, is not,
// which is why the upper bound is 2^63 and excluded.
constexpr double kI64Lo = -0x1p63;
constexpr double kI64End = 0x1p63;

}  // namespace

Error SeriesT::UnmarshalJSONValue(const Value& v) {
  // A null value is read as an object without keys, so it resets the fields of the JSON form
  // instead of failing.
  static const ValueMap kEmpty;
  const ValueMap* m = v.empty() ? &kEmpty : v.IfMap();
  if (!m) return Error::Text(std::string("json: cannot unmarshal ") + KindName(v.kind()) + " into series");
  // Starting from a copy carries over the members JSON does not mention, and every early return
  // below leaves the record itself unchanged.
  SeriesT n = *this;
  std::string id;
  int64_t cls = ClassRows;
  int64_t ltype = 0;
  if (Error e = JsonText(*m, "name", n.Name)) return e;
  if (Error e = JsonInt(*m, "type", kI64Lo, kI64End, n.Type)) return e;
  if (Error e = JsonText(*m, "id", id)) return e;
  if (Error e = JsonText(*m, "comment", n.Comment)) return e;
  if (Error e = JsonInt(*m, "view_time_mod", kI64Lo, kI64End, n.ViewTimeMod)) return e;
  n.Looping = LoopingT{};
  if (const Value* lp = Field(*m, "looping")) {
    const ValueMap* l = lp->IfMap();
    if (!l) return JsonBad("looping", lp->IsNumber() ? "number" : KindName(lp->kind()));
    if (Error e = JsonInt(*l, "type", 0, 256, ltype)) return e;
    if (Error e = JsonText(*l, "lt", n.Looping.Lt)) return e;
    // The cast loses nothing, as JsonInt has already limited the number to 0..255; the same holds
    // for the class below.
    n.Looping.Type = static_cast<uint8_t>(ltype);
  }
  if (Error e = JsonInt(*m, "class", 0, 256, cls)) return e;
  n.Class = static_cast<uint8_t>(cls);
  n.Id = 0;
  // ParseDecimal refuses empty text, so a missing, null or "" id must bypass it to stay 0.
  if (!id.empty()) {
    if (Error e = ParseDecimal(id, n.Id)) return e;
  }
  *this = std::move(n);
  return {};
}

Error SeriesT::UnmarshalJSON(std::string_view json) {
  Result<Value> v = ParseJson(json, 16);
  if (!v) return v.error();
  return UnmarshalJSONValue(*v);
}

}  // namespace vel::engine

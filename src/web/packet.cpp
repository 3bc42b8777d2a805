/*
 * Decodes request frames, encodes replies as JSON and reads typed values out of request
 * parameters. DecodeRequest fills an InPacketT, and Object turns its Param into the map that the
 * lookup helpers take; these accept a null map and give nothing for a missing key or a wrong type.
 * ReplyT collects its values as ready JSON text, so Encode just joins the pieces.
 */
#include "web/packet.h"

#include <cmath>
#include <limits>

#include "common/duration.h"
#include "common/json_reader.h"

namespace vel::web {

Result<InPacketT> DecodeRequest(std::string_view frame) {
  Result<Value> v = ParseJson(frame, kMaxJsonDepth);
  if (!v) return v.error();
  ValueMap* m = v->IfMap();
  if (!m) return Error::Text("json: cannot unmarshal into the request: not an object");
  InPacketT in;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"cmd", &in.Command}, {"id", &in.Id}}) {
    auto it = m->find(key);
    // An empty value counts as missing and leaves the field as it was; any other value that is not
    // text is an error.
    if (it == m->end() || it->second.empty()) continue;
    std::string* s = it->second.If<std::string>();
    if (!s) return Error::Text("json: cannot unmarshal " + std::string(KindName(it->second.kind())) +
                               " into the request field " + std::string(key) + " of type string");
    *out = std::move(*s);
  }
  if (auto it = m->find("p"); it != m->end()) in.Param = std::move(it->second);
  return in;
}

// Once p_ exists, Encode writes an object even without entries; before that it writes null.
void ReplyT::MakeP() {
  if (!p_) p_.emplace();
}

void ReplyT::Put(std::string key, const Value& v) {
  PutWith(std::move(key), [&](JsonWriter& w) { w.WriteValue(v); });
}

void ReplyT::PutAll(const ValueMap& m) {
  MakeP();
  for (const auto& [k, v] : m) Put(k, v);
}

void ReplyT::FillError(const Error& e, int64_t defCode) {
  if (!e) return;
  // The error's own code goes before defCode, which serves errors that have none.
  if (const PrjError* p = e.Prj()) Code = p->Code;
  else Code = defCode;
  Description = e.Text();
}

// json goes into the reply as it is, so it must be one complete value. A key used twice keeps the
// later text.
void ReplyT::PutRaw(std::string key, std::string json) {
  MakeP();
  (*p_)[std::move(key)] = std::move(json);
}

Result<std::string> ReplyT::Encode() const {
  if (encodeErr_) return encodeErr_;
  // Written in one buffer of its final size: a reply may carry megabytes.
  size_t n = 64 + Command.size() + Id.size() + Description.size();
  // The 4 bytes are the key's two quotes, the colon and a comma: a 5-byte key with 10 bytes of
  // JSON adds 19. Escapes can make the text longer, and out then grows.
  if (p_)
    for (const auto& [k, json] : *p_) n += 4 + k.size() + json.size();
  std::string out;
  out.reserve(n);
  out += "{\"cmd\":";
  AppendJsonString(out, Command);
  out += ",\"id\":";
  AppendJsonString(out, Id);
  out += ",\"p\":";
  if (p_) {
    out += '{';
    for (const auto& [k, json] : *p_) {
      // A complete JSON value never ends in an opening brace, so this is false just before the
      // first entry.
      if (out.back() != '{') out += ',';
      AppendJsonString(out, k);
      out += ':';
      out += json;
    }
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"code\":";
  out += std::to_string(Code);
  out += ",\"desc\":";
  AppendJsonString(out, Description);
  out += '}';
  return out;
}

int64_t IntPart(double d) {
  // 2^63 is exact as a double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // Casting a double outside the int64 range is undefined, so the range is tested first. Inside
  // it, 3.9 gives 3 and -3.9 gives -3.
  if (std::isnan(d) || d >= kLimit || d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

const ValueMap* Object(const Value& v) { return v.IfMap(); }

std::optional<double> DoubleParam(const ValueMap* p, std::string_view key) {
  if (!p) return std::nullopt;
  auto it = p->find(key);
  if (it == p->end()) return std::nullopt;
  if (const double* d = it->second.If<double>()) return *d;
  return std::nullopt;
}

std::optional<int64_t> NumberParam(const ValueMap* p, std::string_view key) {
  if (auto d = DoubleParam(p, key)) return IntPart(*d);
  return std::nullopt;
}

const std::string* TextParam(const ValueMap* p, std::string_view key) {
  if (!p) return nullptr;
  auto it = p->find(key);
  return it == p->end() ? nullptr : it->second.If<std::string>();
}

std::optional<bool> BoolParam(const ValueMap* p, std::string_view key) {
  if (!p) return std::nullopt;
  auto it = p->find(key);
  if (it == p->end()) return std::nullopt;
  if (const bool* b = it->second.If<bool>()) return *b;
  return std::nullopt;
}

const ValueMap* ObjectParam(const ValueMap* p, std::string_view key) {
  if (!p) return nullptr;
  auto it = p->find(key);
  return it == p->end() ? nullptr : it->second.IfMap();
}

Result<LoopingT> LoopingParam(const ValueMap* l) {
  LoopingT out;
  // The low byte alone is kept: 257 becomes 1, and a missing type or a null l gives 0.
  out.Type = static_cast<uint8_t>(NumberParam(l, "type").value_or(0) & 0xff);
  if (const std::string* lt = TextParam(l, "lt")) out.Lt = *lt;
  if (!out.Lt.empty()) {
    Result<int64_t> d = ParseDuration(out.Lt);
    if (!d) return d.error();
    out.LifeTime = *d;
  }
  return out;
}

}  // namespace vel::web

#include "web/protocol/packet.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include "common/duration.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace vel::web {

namespace {

Error FieldKindError(std::string_view kind, std::string_view key) {
  return Error::Text("json: cannot unmarshal " + std::string(kind) + " into the request field " + std::string(key) +
                     " of type string");
}

// The texts "cmd" and "id" of a request too big to decode, read without
// building anything else; the whole frame is still checked as JSON.
class HeadReader {
 public:
  using json = nlohmann::json;
  bool null() { return Scalar(nullptr, Kind::None); }
  bool boolean(bool) { return Scalar(nullptr, Kind::Bool); }
  bool number_integer(json::number_integer_t) { return Scalar(nullptr, Kind::F64); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(nullptr, Kind::F64); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(nullptr, Kind::F64); }
  bool string(json::string_t& s) { return Scalar(&s, Kind::Text); }
  bool binary(json::binary_t&) { return false; }
  bool key(json::string_t& k) {
    if (depth_ == 1) field_ = k == "cmd" ? &cmd_ : k == "id" ? &id_ : nullptr;
    return true;
  }
  bool start_object(std::size_t) { return Open(Kind::Map); }
  bool start_array(std::size_t) { return Open(Kind::List); }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // A top-level field: its last value's kind, and its text.
  struct Field {
    Kind kind = Kind::None;
    std::string text;
  };
  Field cmd_, id_;
  bool object_ = false;

 private:
  bool Scalar(std::string* s, Kind k) {
    if (depth_ == 1 && field_) {
      field_->kind = k;
      field_->text = s ? std::move(*s) : std::string();
      field_ = nullptr;
    }
    return true;
  }
  bool Open(Kind k) {
    if (depth_ == 0) object_ = k == Kind::Map;
    if (depth_ == 1 && field_) field_->kind = k, field_ = nullptr;
    return ++depth_ <= kMaxJsonDepth;
  }

  int depth_ = 0;
  Field* field_ = nullptr;
};

Result<InPacketT> RefusedRequest(std::string_view frame) {
  HeadReader h;
  auto read = [&h](std::string_view text) {
    try {
      return nlohmann::json::sax_parse(text.begin(), text.end(), &h, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
      return false;
    }
  };
  bool ok = read(frame);
  if (!ok && !IsValidUtf8(frame)) {
    h = HeadReader();
    ok = read(ToValidUtf8(frame));
  }
  if (!ok) return Error::Text("json: parse error");
  if (!h.object_) return Error::Text("json: cannot unmarshal into the request: not an object");
  InPacketT in;
  for (auto [key, f, out] : {std::tuple<std::string_view, HeadReader::Field*, std::string*>{"cmd", &h.cmd_, &in.Command},
                             {"id", &h.id_, &in.Id}}) {
    if (f->kind == Kind::None) continue;
    if (f->kind != Kind::Text) return FieldKindError(KindName(f->kind), key);
    *out = std::move(f->text);
  }
  in.Refused = errs::BadPacket;
  return in;
}

}  // namespace

namespace {

// The request's fields straight into the packet; "cmd" and "id" keep their
// last value until the read ends, when they must be texts or null.
class RequestSink final : public JsonFieldSink {
 public:
  void Field(std::string& key, Value&& v) override {
    if (key == "p") in.Param = std::move(v);
    else if (key == "cmd") cmd_ = std::move(v);
    else if (key == "id") id_ = std::move(v);
  }
  void Restart() override { *this = RequestSink(); }

  Result<InPacketT> Take() {
    for (auto [key, v, out] : {std::tuple<std::string_view, Value*, std::string*>{"cmd", &cmd_, &in.Command},
                               {"id", &id_, &in.Id}}) {
      if (v->empty()) continue;
      std::string* s = v->If<std::string>();
      if (!s) return FieldKindError(KindName(v->kind()), key);
      *out = std::move(*s);
    }
    return std::move(in);
  }

  InPacketT in;

 private:
  Value cmd_, id_;
};

}  // namespace

Result<InPacketT> DecodeRequest(std::string_view frame, size_t maxTreeBytes) {
  JsonLimits limits;
  limits.maxDepth = kMaxJsonDepth;
  limits.maxTreeBytes = maxTreeBytes;
  RequestSink sink;
  Value whole;
  Result<bool> object = ParseJsonObject(frame, limits, sink, whole);
  if (!object && object.error().Is(ErrJsonTooBig)) return RefusedRequest(frame);
  if (!object) return object.error();
  if (!*object) return Error::Text("json: cannot unmarshal into the request: not an object");
  return sink.Take();
}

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
  if (const PrjError* p = e.Prj()) Code = p->Code;
  else Code = defCode;
  Description = e.Text();
}

void ReplyT::PutRaw(std::string key, std::string json) {
  MakeP();
  deferred_.erase(key);
  (*p_)[std::move(key)] = std::move(json);
}

void ReplyT::PutDeferred(std::string key, size_t sizeHint, std::function<void(JsonWriter&)> write) {
  MakeP();
  deferredHint_ += sizeHint;
  (*p_)[key].clear();
  deferred_[std::move(key)] = std::move(write);
}

// The same text as Encode's, with the deferred entries written in place.
Result<std::string> ReplyT::EncodeDeferred() const {
  JsonWriter w;
  size_t n = 64 + Command.size() + Id.size() + Description.size() + deferredHint_;
  for (const auto& [k, json] : *p_) n += 4 + k.size() + json.size();
  w.Reserve(n);
  w.BeginObject();
  w.Key("cmd"), w.String(Command);
  w.Key("id"), w.String(Id);
  w.Key("p"), w.BeginObject();
  for (const auto& [k, json] : *p_) {
    w.Key(k);
    if (auto d = deferred_.find(k); d != deferred_.end()) d->second(w);
    else w.RawJson(json);
  }
  w.EndObject();
  w.Key("code"), w.Int(Code);
  w.Key("desc"), w.String(Description);
  w.EndObject();
  if (w.error()) return w.error();
  return w.Take();
}

Result<std::string> ReplyT::Encode() const {
  if (encodeErr_) return encodeErr_;
  if (!deferred_.empty()) return EncodeDeferred();
  // Written in one buffer of its final size: a reply may carry megabytes.
  size_t n = 64 + Command.size() + Id.size() + Description.size();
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
  if (std::isnan(d) || d >= kLimit || d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

Result<int64_t> ParseDecimal(std::string_view s) {
  std::string quoted = "\"";  // appended: GCC 12 reports a false -Wrestrict for "\"" + text
  quoted += s;
  quoted += '"';
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!plain) return Error::Text("invalid decimal integer " + quoted);
  // from_chars takes a leading '-' but not a '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Error::Text("decimal integer out of range " + quoted);
  if (ec != std::errc() || end != s.data() + s.size()) return Error::Text("invalid decimal integer " + quoted);
  return v;
}

std::optional<int64_t> DecimalTextParam(const ValueMap* p, std::string_view key) {
  const std::string* t = TextParam(p, key);
  if (!t) return std::nullopt;
  Result<int64_t> v = ParseDecimal(*t);
  if (!v) return std::nullopt;
  return *v;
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

#include "web/protocol/packet.h"

#include <nlohmann/json.hpp>

#include <cassert>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>
#include <tuple>
#include <utility>

#include "common/duration.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "common/utf8.h"
#include "web/protocol/reply_texts.h"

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

// The text with every escape of a lone surrogate (a browser writes one for
// a text cut inside a character) turned into that of U+FFFD; none when the
// text holds no such escape.
std::optional<std::string> LoneSurrogatesReplaced(std::string_view t) {
  auto hex4 = [&t](size_t at) -> int {
    if (at + 4 > t.size()) return -1;
    int v = 0;
    auto [p, ec] = std::from_chars(t.data() + at, t.data() + at + 4, v, 16);
    return ec == std::errc() && p == t.data() + at + 4 ? v : -1;
  };
  auto high = [](int v) { return v >= 0xD800 && v <= 0xDBFF; };
  auto low = [](int v) { return v >= 0xDC00 && v <= 0xDFFF; };
  std::string out;
  bool inText = false, changed = false;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '"') inText = !inText;
    if (!inText || c != '\\' || i + 1 >= t.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (t[i + 1] != 'u') {
      out.append(t.substr(i, 2));
      i += 2;
      continue;
    }
    const int v = hex4(i + 2);
    size_t n = 6;
    if (high(v) && t.substr(i + 6, 2) == "\\u" && low(hex4(i + 8))) n = 12;
    else if (high(v) || low(v)) {
      out.append("\\ufffd");
      changed = true;
      i += 6;
      continue;
    }
    out.append(t.substr(i, std::min(n, t.size() - i)));
    i += n;
  }
  if (!changed) return std::nullopt;
  return out;
}

// The text with every number outside a text that no double holds (1e400)
// written as 0, so that the head of the request can be read; other
// numbers, well-formed or not, stay as they are.
std::string OverflowsZeroed(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  bool inText = false;
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (inText) {
      out.push_back(c);
      if (c == '\\' && i + 1 < t.size()) out.push_back(t[++i]);
      else if (c == '"') inText = false;
      ++i;
      continue;
    }
    if (c == '"') inText = true;
    if (c != '-' && (c < '0' || c > '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < t.size() && (std::isdigit(static_cast<unsigned char>(t[end])) || t[end] == '.' || t[end] == 'e' ||
                              t[end] == 'E' || t[end] == '+' || t[end] == '-'))
      ++end;
    const std::string token(t.substr(i, end - i));
    char* stop = nullptr;
    const double d = std::strtod(token.c_str(), &stop);
    out += stop == token.c_str() + token.size() && std::isinf(d) ? std::string("0") : token;
    i = end;
  }
  return out;
}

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
    if (key == "p") in.Param = std::move(v), in.Flat.reset();
    else if (key == "cmd") cmd_ = std::move(v);
    else if (key == "id") id_ = std::move(v);
  }
  bool FlatObject(std::string_view key) override {
    if (key != "p") return false;
    in.Param = Value();
    in.Flat.emplace();
    return true;
  }
  void Member(std::string& key, Value&& v) override { in.Flat->Add(std::move(key), std::move(v)); }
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
  if (!object) {
    // JSON but for a lone surrogate or a number beyond the double's range:
    // refused with its "cmd" and "id", so that the client learns of it.
    const std::string fixed = OverflowsZeroed(LoneSurrogatesReplaced(frame).value_or(std::string(frame)));
    if (fixed != frame)
      if (Result<InPacketT> head = RefusedRequest(fixed)) return head;
    return object.error();
  }
  if (!*object) return Error::Text("json: cannot unmarshal into the request: not an object");
  return sink.Take();
}

const Value* FlatParamsT::Find(std::string_view key) const {
  for (size_t i = more_.size(); i-- > 0;)
    if (more_[i].first == key) return &more_[i].second;
  for (size_t i = count_; i-- > 0;)
    if (inline_[i].first == key) return &inline_[i].second;
  return nullptr;
}

void FlatParamsT::Add(std::string key, Value v) {
  if (count_ < kInline) inline_[count_++] = Member(std::move(key), std::move(v));
  else more_.emplace_back(std::move(key), std::move(v));
}

ValueMap FlatParamsT::ToMap() && {
  ValueMap m;
  for (size_t i = 0; i < count_; ++i) m.insert_or_assign(std::move(inline_[i].first), std::move(inline_[i].second));
  for (Member& x : more_) m.insert_or_assign(std::move(x.first), std::move(x.second));
  return m;
}

const Value* ParamsT::Find(std::string_view key) const {
  if (flat_) return flat_->Find(key);
  if (!map_) return nullptr;
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &it->second;
}

void InPacketT::TreeParams() {
  if (!Flat) return;
  Param = Value::Map(std::move(*Flat).ToMap());
  Flat.reset();
}

void ReplyT::MakeP() {
  if (whole_) SpreadWhole();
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

namespace {

// Idle reply buffers, bounded in number and bytes; smaller ones are not
// worth keeping, larger ones are rare.
class ReplyBuffersT {
 public:
  static constexpr size_t kMinKept = size_t{64} << 10, kMaxKept = size_t{16} << 20;
  static constexpr size_t kMaxIdle = 32, kMaxIdleBytes = size_t{64} << 20;

  ReplyBuffersT() { idle_.reserve(kMaxIdle); }

  std::string Take(size_t n) {
    std::string s;
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        size_t best = 0;
        for (size_t i = 1; i < idle_.size(); ++i) {
          const size_t c = idle_[i].capacity(), b = idle_[best].capacity();
          // The smallest that fits; while none fits, the largest.
          if (b < n ? c > b : (c >= n && c < b)) best = i;
        }
        s = std::move(idle_[best]);
        idle_[best] = std::move(idle_.back());
        idle_.pop_back();
        bytes_ -= s.capacity();
      }
    }
    // A fresh buffer gets room to spare: the next reply of the same kind is
    // often a little longer (a search after a creation), and would
    // otherwise fit none of the idle buffers and fault in new memory again.
    if (s.capacity() < n) s.reserve(n + n / 8);
    return s;
  }

  void Give(std::string& s) noexcept {
    const size_t c = s.capacity();
    if (c < kMinKept || c > kMaxKept) return;
    std::lock_guard lk(mu_);
    if (idle_.size() >= kMaxIdle || bytes_ + c > kMaxIdleBytes) return;
    s.clear();
    idle_.push_back(std::move(s));  // within the reserved room: cannot throw
    bytes_ += c;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> idle_;
  size_t bytes_ = 0;
};

ReplyBuffersT& ReplyBuffers() {
  static ReplyBuffersT* const pool = new ReplyBuffersT();  // used by every thread until exit
  return *pool;
}

}  // namespace

std::string ReplyBuffer(size_t n) {
  if (n < ReplyBuffersT::kMinKept) {
    std::string s;
    s.reserve(n);
    return s;
  }
  return ReplyBuffers().Take(n);
}

void GiveReplyBuffer(std::string&& text) {
  ReplyBuffers().Give(text);
  text = std::string();
}

std::shared_ptr<const std::string> ShareReply(std::string text, std::shared_ptr<void> hold) {
  if (text.capacity() < ReplyBuffersT::kMinKept && !hold) return std::make_shared<const std::string>(std::move(text));
  return std::shared_ptr<const std::string>(new std::string(std::move(text)), [hold = std::move(hold)](const std::string* s) {
    std::string* owned = const_cast<std::string*>(s);
    ReplyBuffers().Give(*owned);
    delete owned;
  });
}

// The same text as Encode's, with the deferred entries written in place.
Result<std::string> ReplyT::EncodeDeferred() const {
  JsonWriter w;
  size_t n = 64 + Command.size() + Id.size() + Description.size() + deferredHint_;
  for (const auto& [k, json] : *p_) n += 4 + k.size() + json.size();
  w.Adopt(ReplyBuffer(n));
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

void ReplyT::AppendHead(std::string& out, std::string_view key) const {
  out += "{\"cmd\":";
  AppendJsonString(out, Command);
  out += ",\"id\":";
  AppendJsonString(out, Id);
  out += ",\"p\":{";
  AppendJsonString(out, key);
  out += ':';
}

std::string ReplyT::WholeHead(std::string_view key, size_t room) const {
  std::string out = ReplyBuffer(64 + 2 * (Command.size() + Id.size() + key.size()) + room);
  AppendHead(out, key);
  return out;
}

void ReplyT::PutWhole(std::string key, std::string text) {
  std::string head;
  AppendHead(head, key);
  assert(text.starts_with(head));
  // A text far shorter than its buffer (one name's hits in room for every
  // name) would hold the buffer while the reply waits to be sent, unseen by
  // the bounds of queued bytes: it goes into one of its size.
  if (text.capacity() > 2 * text.size() + ReplyBuffersT::kMinKept) {
    std::string fit = ReplyBuffer(text.size() + 64 + Description.size());
    fit = text;
    GiveReplyBuffer(std::move(text));
    text = std::move(fit);
  }
  p_.emplace();
  deferred_.clear();
  deferredHint_ = 0;
  whole_ = Whole{std::move(key), std::move(text), head.size()};
}

void ReplyT::SpreadWhole() {
  Whole w = std::move(*whole_);
  whole_.reset();
  (*p_)[std::move(w.key)] = w.text.substr(w.at);
  GiveReplyBuffer(std::move(w.text));
}

void ReplyT::AppendTail(std::string& out) const {
  out += ",\"code\":";
  out += std::to_string(Code);
  out += ",\"desc\":";
  AppendJsonString(out, Description);
  out += '}';
}

Result<std::string> ReplyT::Encode() && {
  if (encodeErr_ || !whole_) return std::as_const(*this).Encode();
  std::string out = std::move(whole_->text);
  whole_.reset();
  out += '}';
  AppendTail(out);
  return out;
}

Result<std::string> ReplyT::Encode() const& {
  if (encodeErr_) return encodeErr_;
  if (whole_) {
    std::string out;
    out.reserve(whole_->text.size() + 64 + Description.size());
    out += whole_->text;
    out += '}';
    AppendTail(out);
    return out;
  }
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
  AppendTail(out);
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
  if (!plain) return texts::WithValue(texts::InvalidDecimal, quoted);
  // from_chars takes a leading '-' but not a '+'.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return texts::WithValue(texts::DecimalOutOfRange, quoted);
  if (ec != std::errc() || end != s.data() + s.size()) return texts::WithValue(texts::InvalidDecimal, quoted);
  return v;
}

std::optional<int64_t> DecimalTextParam(ParamsT p, std::string_view key) {
  const std::string* t = TextParam(p, key);
  if (!t) return std::nullopt;
  Result<int64_t> v = ParseDecimal(*t);
  if (!v) return std::nullopt;
  return *v;
}

const ValueMap* Object(const Value& v) { return v.IfMap(); }

std::optional<double> DoubleParam(ParamsT p, std::string_view key) {
  const Value* v = p.Find(key);
  if (const double* d = v ? v->If<double>() : nullptr) return *d;
  return std::nullopt;
}

std::optional<int64_t> NumberParam(ParamsT p, std::string_view key) {
  if (auto d = DoubleParam(p, key)) return IntPart(*d);
  return std::nullopt;
}

const std::string* TextParam(ParamsT p, std::string_view key) {
  const Value* v = p.Find(key);
  return v ? v->If<std::string>() : nullptr;
}

std::optional<bool> BoolParam(ParamsT p, std::string_view key) {
  const Value* v = p.Find(key);
  if (const bool* b = v ? v->If<bool>() : nullptr) return *b;
  return std::nullopt;
}

const ValueMap* ObjectParam(ParamsT p, std::string_view key) {
  const Value* v = p.Find(key);
  return v ? v->IfMap() : nullptr;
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

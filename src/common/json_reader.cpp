#include "common/json_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text_form.h"
#include "common/utf8.h"

namespace vel {
namespace {

using json = nlohmann::json;

// Builds the tree in place: the stack holds the open containers, which stay
// put while their children are filled (map nodes are stable; a list only grows
// after its last child is closed).
class Builder {
 public:
  explicit Builder(const JsonLimits& l, JsonFieldSink* sink = nullptr)
      : maxDepth_(l.maxDepth < 0 ? 0 : static_cast<size_t>(l.maxDepth)), left_(l.maxTreeBytes), sink_(sink) {}

  bool null() { return Scalar(Value()); }
  bool boolean(bool b) { return Scalar(Value::Bool(b)); }
  bool number_integer(json::number_integer_t v) { return Scalar(Value::F64(static_cast<double>(v))); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(Value::F64(static_cast<double>(v))); }
  bool number_float(json::number_float_t v, const json::string_t&) { return Scalar(Value::F64(v)); }
  bool string(json::string_t& s) {
    if (s.size() >= sizeof(std::string) && !Take(s.capacity())) return false;
    return Scalar(Value::Str(std::move(s)));
  }
  bool binary(json::binary_t&) { return false; }  // only binary formats produce it
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) {
    if (sink_ && stack_.empty() && maxDepth_ > 0) {
      // The top object of a field read: its fields go to the sink, so it
      // is a marker on the stack and no node.
      object_ = true;
      stack_.push_back(nullptr);
      return true;
    }
    if (sink_ && stack_.size() == 1 && !stack_.back() && sink_->FlatObject(key_)) {
      // A field read flat: charged and bounded as its map would be.
      if (!Take(sizeof(ValueMap))) return false;
      if (!Deeper()) return false;
      stack_.push_back(&flat_);
      return true;
    }
    return Take(sizeof(ValueMap)) && Open(Value::Map());
  }
  bool start_array(std::size_t) { return Take(sizeof(ValueList)) && Open(Value::List()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text quotes the input ("last read: '...'", "parsing
    // '...'"): only the fault's kind and position are kept, so no client
    // text (a password among it) reaches a log.
    std::string_view w = e.what();
    if (auto p = w.find("] "); !w.empty() && w[0] == '[' && p != std::string_view::npos) w.remove_prefix(p + 2);
    if (auto p = w.find("; last read"); p != std::string_view::npos) w = w.substr(0, p);
    if (w.find('\'') != std::string_view::npos && w.find("syntax error") == std::string_view::npos) {
      err_ = Format("json: {} at byte {}", e.id == 406 ? "number overflow" : "parse error", at);
      return false;
    }
    err_ = "json: ";
    err_.append(w);
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return err_; }
  bool tooBig() const { return tooBig_; }
  bool object() const { return object_; }

 private:
  // Charges n bytes to the tree; false (the read stops) past the limit.
  bool Take(size_t n) {
    if (n > left_) {
      tooBig_ = true;
      return false;
    }
    left_ -= n;
    return true;
  }
  bool Scalar(Value v) {
    if (!Put(std::move(v))) return false;
    Emitted();
    return true;
  }
  // A value just completed: to the sink when it is a field or a member.
  void Emitted() {
    if (stack_.empty()) return;
    if (!stack_.back()) sink_->Field(fieldKey_, std::move(field_));
    else if (stack_.back() == &flat_) sink_->Member(memberKey_, std::move(member_));
  }
  // A map node: the entry, its links, and the key's heap bytes.
  bool TakeEntry() {
    return Take(sizeof(ValueMap::value_type) + 4 * sizeof(void*) +
                (key_.size() >= sizeof(std::string) ? key_.capacity() : 0));
  }
  Value* Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    if (!parent) {
      fieldKey_ = std::move(key_);
      field_ = std::move(v);
      return &field_;
    }
    if (parent == &flat_) {
      if (!TakeEntry()) return nullptr;
      memberKey_ = std::move(key_);
      member_ = std::move(v);
      return &member_;
    }
    if (ValueMap* m = parent->IfMap()) {
      if (!TakeEntry()) return nullptr;
      return &m->insert_or_assign(std::move(key_), std::move(v)).first->second;
    }
    ValueList* l = parent->IfList();
    if (l->size() == l->capacity()) {
      const size_t grown = std::max<size_t>(1, l->capacity() * 2);
      if (!Take((grown - l->capacity()) * sizeof(Value))) return nullptr;
      l->reserve(grown);
    }
    l->push_back(std::move(v));
    return &l->back();
  }
  bool Deeper() {
    if (stack_.size() < maxDepth_) return true;
    err_ = Format("json: nesting deeper than {} levels", maxDepth_);
    return false;
  }
  bool Open(Value v) {
    if (!Deeper()) return false;
    Value* at = Put(std::move(v));
    if (!at) return false;  // over the memory bound: the read stops here
    stack_.push_back(at);
    return true;
  }
  bool Close() {
    const bool flat = stack_.back() == &flat_;
    stack_.pop_back();
    if (!flat) Emitted();  // the members of a flat field went already
    return true;
  }

  size_t maxDepth_;
  size_t left_;
  bool tooBig_ = false;
  JsonFieldSink* sink_;
  bool object_ = false;
  std::string fieldKey_;
  Value field_;
  // The stack's marker of a field read flat (never holds a value), and the
  // member being read.
  Value flat_;
  std::string memberKey_;
  Value member_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string err_;
};

// The read of text; with a sink, b.object() tells whether the fields went there.
Result<Value> Parse(std::string_view text, const JsonLimits& limits, JsonFieldSink* sink = nullptr,
                    bool* object = nullptr) {
  Builder b(limits, sink);
  if (object) *object = false;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true);
  } catch (const std::exception&) {
    // Only an allocation can throw here; its text says nothing of use.
    return Error::Text("json: parse error");
  }
  if (object) *object = b.object();
  if (b.tooBig()) return ErrJsonTooBig;
  if (!ok) return Error::Text(b.error().empty() ? std::string("json: parse error") : b.error());
  return std::move(b.root());
}

}  // namespace

Result<Value> ParseJson(std::string_view text, const JsonLimits& limits) {
  Result<Value> r = Parse(text, limits);
  // The library refuses invalid UTF-8; we read it as U+FFFD instead, paying
  // for the scan only when a parse failed.
  if (!r.ok() && !r.error().Is(ErrJsonTooBig) && !IsValidUtf8(text)) return Parse(ToValidUtf8(text), limits);
  return r;
}

Result<bool> ParseJsonObject(std::string_view text, const JsonLimits& limits, JsonFieldSink& sink, Value& whole) {
  bool object = false;
  Result<Value> r = Parse(text, limits, &sink, &object);
  if (!r.ok() && !r.error().Is(ErrJsonTooBig) && !IsValidUtf8(text)) {
    sink.Restart();
    r = Parse(ToValidUtf8(text), limits, &sink, &object);
  }
  if (!r) return r.error();
  if (!object) whole = std::move(*r);
  return object;
}

Result<Value> ParseJson(std::string_view text, int maxDepth) {
  JsonLimits l;
  l.maxDepth = maxDepth;
  return ParseJson(text, l);
}

}  // namespace vel

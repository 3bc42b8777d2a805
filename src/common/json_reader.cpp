#include "common/json_reader.h"

#include <nlohmann/json.hpp>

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
  explicit Builder(int maxDepth) : maxDepth_(maxDepth < 0 ? 0 : static_cast<size_t>(maxDepth)) {}

  bool null() { return Put(Value()) != nullptr; }
  bool boolean(bool b) { return Put(Value::Bool(b)) != nullptr; }
  bool number_integer(json::number_integer_t v) { return Put(Value::F64(static_cast<double>(v))) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return Put(Value::F64(static_cast<double>(v))) != nullptr; }
  bool number_float(json::number_float_t v, const json::string_t&) { return Put(Value::F64(v)) != nullptr; }
  bool string(json::string_t& s) { return Put(Value::Str(std::move(s))) != nullptr; }
  bool binary(json::binary_t&) { return false; }  // only binary formats produce it
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return Open(Value::Map()); }
  bool start_array(std::size_t) { return Open(Value::List()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view w = e.what();
    if (auto p = w.find("] "); !w.empty() && w[0] == '[' && p != std::string_view::npos) w.remove_prefix(p + 2);
    err_ = "json: ";
    err_.append(w);
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return err_; }

 private:
  Value* Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    if (ValueMap* m = parent->IfMap()) return &m->insert_or_assign(std::move(key_), std::move(v)).first->second;
    ValueList* l = parent->IfList();
    l->push_back(std::move(v));
    return &l->back();
  }
  bool Open(Value v) {
    if (stack_.size() >= maxDepth_) {
      err_ = Format("json: nesting deeper than {} levels", maxDepth_);
      return false;
    }
    stack_.push_back(Put(std::move(v)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  size_t maxDepth_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string err_;
};

Result<Value> Parse(std::string_view text, int maxDepth) {
  Builder b(maxDepth);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Error::Text(std::string("json: ") + e.what());
  }
  if (!ok) return Error::Text(b.error().empty() ? std::string("json: parse error") : b.error());
  return std::move(b.root());
}

}  // namespace

Result<Value> ParseJson(std::string_view text, int maxDepth) {
  Result<Value> r = Parse(text, maxDepth);
  // The library refuses invalid UTF-8; we read it as U+FFFD instead, paying
  // for the scan only when a parse failed.
  if (!r.ok() && !IsValidUtf8(text)) return Parse(ToValidUtf8(text), maxDepth);
  return r;
}

}  // namespace vel

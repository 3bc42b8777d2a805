#pragma once
// The system's one JSON writer. Every JSON text the server emits goes through
// it, because the outputs fix details no library default matches:
//   numbers   integers exact; doubles in the shortest digits that read back,
//             without a trailing ".0", in fixed notation for 1e-6 <= |x| < 1e21
//             and otherwise as d.ddde±X with the fewest exponent digits
//             ("1e-7", "1e+21"); -0 as "-0"; floats at float32 precision
//             (0.1f is "0.1"); NaN and ±Inf are refused (see error()).
//   strings   `"` `\` escaped; \n \r \t short, other control bytes \u00XX;
//             `<` `>` `&` as \u003c \u003e \u0026; U+2028 and U+2029 escaped;
//             every invalid UTF-8 byte written as \ufffd.
//   layout    compact by default; with an indent of n, one element per line,
//             n blanks per level, "key": value with one blank, empty {} and []
//             on one line, no trailing newline.
//
// Values are written in call order: a caller writing a record emits its keys
// in declared order; ValueMap (sorted by key bytes) comes out in key order.
// A writer is a plain object for one thread; reuse it with Clear() to keep
// its buffer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/value.h"

namespace vel {

class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value; only inside an object.
  void Key(std::string_view k);

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and ±Inf record the error "json: unsupported value: NaN" (or "+Inf",
  // "-Inf") and write null in their place.
  void Double(double v);
  void Float(float v);
  void String(std::string_view s);
  // Already encoded JSON, copied as one value without any check.
  void RawJson(std::string_view json);
  // Already encoded JSON that append(std::string&) adds to the text itself,
  // as one value without any check, room bytes being made first: a large
  // value goes in without a copy of its text.
  template <class Append>
  void RawJsonWith(size_t room, Append&& append) {
    BeforeValue();
    out_.reserve(out_.size() + room);
    append(out_);
  }

  // none as null, integers and floats as above, texts as strings, maps in key
  // order, lists as arrays, the fixed 8-byte raw value as an array of 8
  // numbers, byte lists as standard padded base64 text.
  void WriteValue(const Value& v);

  // The first failure: a non-finite number, or a misplaced Key/End call
  // ("json: ..."). The output is not to be used when set.
  const Error& error() const { return err_; }
  const std::string& str() const { return out_; }
  // Hands out the text and resets the writer.
  std::string Take();
  // Empties the writer, keeping its buffer.
  void Clear();
  // Room for `bytes` of output, for callers that know about how much they
  // write (large replies would otherwise grow their buffer many times).
  void Reserve(size_t bytes) { out_.reserve(bytes); }
  // Empties the writer and writes on into buf's memory (its text is
  // dropped), for callers that reuse large buffers.
  void Adopt(std::string&& buf) {
    Clear();
    out_ = std::move(buf);
    out_.clear();
  }

 private:
  void BeforeValue();
  template <class F>
  void Number(F v);
  void Fail(std::string_view what);
  void Close(bool object);
  void NewLine(size_t depth);
  void Base64(const uint8_t* p, size_t n);

  std::string out_;
  std::vector<uint8_t> stack_;  // per open container: kObject | kHasItems
  int indent_;
  bool afterKey_ = false;
  Error err_;
};

// s as a JSON string (with its quotes) under the writer's escaping.
void AppendJsonString(std::string& out, std::string_view s);
// The same without the quotes: a text that stands for s inside a JSON
// string, beside others (the escapes of text cut at a code point's start
// are those of the whole).
void AppendJsonText(std::string& out, std::string_view s);

}  // namespace vel

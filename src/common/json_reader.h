#pragma once
// The generic JSON reader: a JSON text into a Value tree.
//   numbers  every number as a 64-bit float (F64), integers included; a number
//            beyond the double range fails
//   strings  Str; invalid UTF-8 bytes inside them read as U+FFFD
//   objects  Map (sorted by key; of duplicate keys the last wins)
//   arrays   List
// Nesting deeper than maxDepth containers, trailing non-blank text and every
// syntax fault fail with a plain error text ("json: ...") that gives the
// fault's kind and position and never a byte of the input. Never throws.

#include <cstddef>
#include <limits>
#include <string_view>

#include "common/error.h"
#include "common/value.h"

namespace vel {

// The tree would take more memory than the reader was allowed.
inline constexpr Sentinel ErrJsonTooBig{"json: the value takes more memory than a decode may"};

struct JsonLimits {
  int maxDepth = 128;
  // Bytes the tree may take (its nodes, texts and list slots, counted as
  // allocated); over it the read stops at once with ErrJsonTooBig.
  size_t maxTreeBytes = std::numeric_limits<size_t>::max();
};

Result<Value> ParseJson(std::string_view text, int maxDepth = 128);
Result<Value> ParseJson(std::string_view text, const JsonLimits& limits);

// Where ParseJsonObject puts what it reads.
class JsonFieldSink {
 public:
  virtual ~JsonFieldSink() = default;
  // A top-level field, as soon as its value is read (in text order, a
  // repeated key again).
  virtual void Field(std::string& key, Value&& v) = 0;
  // Everything given so far is void: the text is read again.
  virtual void Restart() = 0;
  // Whether the top-level field key, whose value is an object, goes to
  // Member one member at a time instead, without a tree of that object
  // (asked as the object starts; limits count it as if it were built).
  virtual bool FlatObject(std::string_view key) {
    (void)key;
    return false;
  }
  // A member of that object, as soon as its value is read (in text order,
  // a repeated key again).
  virtual void Member(std::string& key, Value&& v) {
    (void)key, (void)v;
  }
};

// ParseJson for a text whose top level is an object, without a tree of
// that object: its fields go to sink one by one. True when the top level
// was an object; false with whole holding the value otherwise. Errors and
// limits as ParseJson's (the fields given before an error stay given).
Result<bool> ParseJsonObject(std::string_view text, const JsonLimits& limits, JsonFieldSink& sink, Value& whole);

}  // namespace vel

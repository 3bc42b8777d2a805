#pragma once
// The generic JSON reader: a JSON text into a Value tree.
//   numbers  every number as a 64-bit float (F64), integers included; a number
//            beyond the double range fails
//   strings  Str; invalid UTF-8 bytes inside them read as U+FFFD
//   objects  Map (sorted by key; of duplicate keys the last wins)
//   arrays   List
// Nesting deeper than maxDepth containers, trailing non-blank text and every
// syntax fault fail with a plain error text ("json: ..."). Never throws.

#include <string_view>

#include "common/error.h"
#include "common/value.h"

namespace vel {

Result<Value> ParseJson(std::string_view text, int maxDepth = 128);

}  // namespace vel

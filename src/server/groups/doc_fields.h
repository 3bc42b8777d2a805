#pragma once
// Reading the stored documents and parameter tables of tasks, schedules and
// tag groups: values as the store's JSON decoder gives them (every number a
// double) or as a client sent them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/value.h"
#include "store/record.h"

namespace vel::server {

// How the records above are read (store::ReadFields): keys without regard to
// ASCII case, integers by the whole part of any number.
constexpr store::ReadRules DocRules(std::string_view what) {
  return store::ReadRules{.what = what, .foldKeys = true, .wholeNumbers = true};
}

// The value under key; when the exact key is absent, the first key equal to
// it without regard to ASCII case. Null (and a missing key) gives nullptr.
inline const Value* FindField(const ValueMap& m, std::string_view key) { return store::FindField(m, key, true); }

using store::WholeNumber;

// A decimal integer text: an optional sign, then one or more digits, within
// int64. The error names the text ("strconv.ParseInt: parsing "x": invalid
// syntax" or "...: value out of range").
Result<int64_t> ParseDecimal(std::string_view s);

// Field readers of a document under DocRules(what): a missing or null field
// leaves `out` as it is; a field of another kind fails with a text naming
// `what` and the key.
Error TakeInt(const ValueMap& m, std::string_view key, int64_t& out, std::string_view what);
Error TakeText(const ValueMap& m, std::string_view key, std::string& out, std::string_view what);
Error TakeBool(const ValueMap& m, std::string_view key, bool& out, std::string_view what);
Error TakeMap(const ValueMap& m, std::string_view key, ValueMap& out, std::string_view what);

}  // namespace vel::server

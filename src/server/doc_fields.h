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

namespace vel::server {

// The value under key; when the exact key is absent, the first key equal to
// it without regard to ASCII case. Null (and a missing key) gives nullptr.
const Value* FindField(const ValueMap& m, std::string_view key);

// The whole part (cut toward zero) of a number of any kind; nullopt for
// another kind, a non-finite value or one outside int64.
std::optional<int64_t> WholeNumber(const Value& v);

// A decimal integer text: an optional sign, then one or more digits, within
// int64. The error names the text ("strconv.ParseInt: parsing "x": invalid
// syntax" or "...: value out of range").
Result<int64_t> ParseDecimal(std::string_view s);

// Field readers of a document: a missing or null field leaves `out` as it
// is; a field of another kind fails with a text naming `what` and the key.
// Integers take any number that is whole (a stored document holds doubles).
Error TakeInt(const ValueMap& m, std::string_view key, int64_t& out, std::string_view what);
Error TakeText(const ValueMap& m, std::string_view key, std::string& out, std::string_view what);
Error TakeBool(const ValueMap& m, std::string_view key, bool& out, std::string_view what);
Error TakeMap(const ValueMap& m, std::string_view key, ValueMap& out, std::string_view what);

}  // namespace vel::server

/*
 * Reads typed fields out of a loosely typed value map. Each Take function looks its key up through
 * FindField, treats nullptr as nothing to do, checks the kind and assigns out last, so a failed
 * read leaves the caller's value as it was. WholeNumber and ParseDecimal do the range checks for
 * numbers and for texts.
 */
#include "server/doc_fields.h"

#include <cmath>

#include "common/quote.h"

namespace vel::server {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

Error Bad(std::string_view what, std::string_view key, const Value& v, const char* want) {
  return Error::Text(std::string(what) + ": field \"" + std::string(key) + "\": cannot decode " +
                     KindName(v.kind()) + " as " + want);
}

}  // namespace

// The folded scan runs only if the exact key is absent. An exact key holding null therefore gives
// nullptr even when a key in another case has a value.
const Value* FindField(const ValueMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) {
    for (auto i = m.begin(); i != m.end(); ++i)
      if (SameFolded(i->first, key)) {
        it = i;
        break;
      }
  }
  return it == m.end() || it->second.empty() ? nullptr : &it->second;
}

std::optional<int64_t> WholeNumber(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<int64_t> {
        using T = std::decay_t<decltype(x)>;
        // bool is an integral type in C++, so it must be turned away before the integral branch,
        // or true would read as 1.
        if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<T>) {
          if (!std::in_range<int64_t>(x)) return std::nullopt;
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          const double t = std::trunc(static_cast<double>(x));
          // The bounds are lopsided because -2^63 is a valid int64 while 2^63 is one too large. A
          // double holds both exactly but not 2^63 - 1, hence the >= test. Casting an out-of-range
          // double would be undefined behaviour.
          if (!std::isfinite(t) || t < -0x1p63 || t >= 0x1p63) return std::nullopt;
          return static_cast<int64_t>(t);
        } else {
          return std::nullopt;
        }
      },
      v.storage());
}

Result<int64_t> ParseDecimal(std::string_view s) {
  auto fail = [&](const char* why) {
    return Error::Text("strconv.ParseInt: parsing " + QuoteText(s) + ": " + why);
  };
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return fail("invalid syntax");
  uint64_t n = 0;
  // The digits are gathered as an unsigned magnitude, so the negative side can reach 2^63, one
  // more than the positive side.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool over = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // The test is made before multiplying, so n never wraps. The loop goes on after an overflow
    // because a later bad character must still report invalid syntax: a long run of digits ending
    // in "x" is a syntax error, not a range error.
    if (n > (limit - d) / 10) over = true;
    else n = n * 10 + d;
  }
  if (over) return fail("value out of range");
  // Negating in unsigned arithmetic keeps the lowest value defined: for "-9223372036854775808" n
  // is 2^63, and 0 - n is again 2^63, which converts to the int64 minimum.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Error TakeInt(const ValueMap& m, std::string_view key, int64_t& out, std::string_view what) {
  const Value* v = FindField(m, key);
  if (!v) return {};
  std::optional<int64_t> n = WholeNumber(*v);
  if (!n) return Bad(what, key, *v, "int64");
  out = *n;
  return {};
}

Error TakeText(const ValueMap& m, std::string_view key, std::string& out, std::string_view what) {
  const Value* v = FindField(m, key);
  if (!v) return {};
  const std::string* s = v->If<std::string>();
  if (!s) return Bad(what, key, *v, "text");
  out = *s;
  return {};
}

Error TakeBool(const ValueMap& m, std::string_view key, bool& out, std::string_view what) {
  const Value* v = FindField(m, key);
  if (!v) return {};
  const bool* b = v->If<bool>();
  if (!b) return Bad(what, key, *v, "bool");
  out = *b;
  return {};
}

Error TakeMap(const ValueMap& m, std::string_view key, ValueMap& out, std::string_view what) {
  const Value* v = FindField(m, key);
  if (!v) return {};
  const ValueMap* t = v->IfMap();
  if (!t) return Bad(what, key, *v, "map");
  out = *t;
  return {};
}

}  // namespace vel::server

/*
 * Reads typed document fields by handing the found value to store::FromValue under DocRules, so
 * kind checks and conversions follow the store's own rules. ParseDecimal stands apart and handles
 * integers held as text.
 */
#include "server/groups/doc_fields.h"

#include "common/quote.h"

namespace vel::server {

Result<int64_t> ParseDecimal(std::string_view s) {
  auto fail = [&](const char* why) {
    return Error::Text("strconv.ParseInt: parsing " + QuoteText(s) + ": " + why);
  };
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return fail("invalid syntax");
  uint64_t n = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool over = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Checked before the multiplication so that n cannot wrap. Overflow is only noted here, since
    // a bad character further on takes precedence as invalid syntax.
    if (n > (limit - d) / 10) over = true;
    else n = n * 10 + d;
  }
  if (over) return fail("value out of range");
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

namespace {
// Shared body of the four readers below; the type of out selects the conversion. A nullptr from
// FindField returns success without touching out.
template <class T>
Error Take(const ValueMap& m, std::string_view key, T& out, std::string_view what) {
  const Value* v = FindField(m, key);
  return v ? store::FromValue(*v, key, DocRules(what), out) : Error();
}
}  // namespace

Error TakeInt(const ValueMap& m, std::string_view key, int64_t& out, std::string_view what) {
  return Take(m, key, out, what);
}
Error TakeText(const ValueMap& m, std::string_view key, std::string& out, std::string_view what) {
  return Take(m, key, out, what);
}
Error TakeBool(const ValueMap& m, std::string_view key, bool& out, std::string_view what) {
  return Take(m, key, out, what);
}
Error TakeMap(const ValueMap& m, std::string_view key, ValueMap& out, std::string_view what) {
  return Take(m, key, out, what);
}

}  // namespace vel::server

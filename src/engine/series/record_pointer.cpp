/*
 * Converts a point to its checksummed hex text and back. Writing goes through PutText, which lays
 * down the body first and then the checksum in the four characters kept free before it; the
 * string, JSON and JsonWriter forms all build on it. Reading in Decode checks the checksum first,
 * then takes three length-prefixed fields, then the row index from whatever text is left. Writer
 * and reader share no state, so they must agree on the order of the fields.
 */
#include "engine/series/record_pointer.h"

#include <charconv>
#include <system_error>

#include "common/crc.h"
#include "common/errors.h"

namespace vel::engine {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// hex(v) into p (room for 17 characters); returns the end.
char* PutHex(char* p, int64_t v) { return std::to_chars(p, p + 17, v, 16).ptr; }

char* PutField(char* p, int64_t v) {
  // The digits go in first, two characters further on, because their count is known only
  // afterwards. The smallest int64 gives the longest value, 17 characters, whose length is written
  // as 17 >> 4 = 1 and 17 & 15 = 1, so "11".
  char* digits = p + 2;
  char* end = PutHex(digits, v);
  const auto n = static_cast<unsigned>(end - digits);
  p[0] = kHex[n >> 4];
  p[1] = kHex[n & 15];
  return end;
}

void PutCrc(char* p, uint64_t crc) {
  // Filling from the right keeps leading zeros: 0x2f becomes "002f".
  for (int i = 3; i >= 0; --i, crc >>= 4) p[i] = kHex[crc & 15];
}

// A signed 64-bit hex number filling the whole of s: one optional sign, then
// digits of either case. from_chars takes '-' but not '+', and would take
// "+-1" once the '+' is gone, so the sign is checked here.
bool ParseHex(std::string_view s, int64_t& v) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, v, 16);
  return r.ec == std::errc() && r.ptr == end;
}

// The next length-prefixed piece of s, advancing s past it.
bool TakeField(std::string_view& s, int64_t& v) {
  int64_t n = 0;
  if (s.size() < 2 || !ParseHex(s.substr(0, 2), n)) return false;
  s.remove_prefix(2);
  // ParseHex lets a sign through, so "-1" reaches this test as a negative length. A length of 0
  // passes it and fails in the next ParseHex, which refuses empty text.
  if (n < 0 || static_cast<uint64_t>(n) > s.size()) return false;
  const auto len = static_cast<size_t>(n);
  if (!ParseHex(s.substr(0, len), v)) return false;
  s.remove_prefix(len);
  return true;
}

// The text form into buf (kMaxTextLen characters); returns the end.
char* PutText(char* buf, const RecordPointerT& cp) {
  char* body = buf + 4;
  char* p = PutField(body, cp.Id);
  p = PutField(p, cp.Offset);
  p = PutField(p, cp.Time);
  p = PutHex(p, cp.RowIndex);
  PutCrc(buf, CalculateCRC(X25, std::string_view(body, static_cast<size_t>(p - body))));
  return p;
}

}  // namespace

void RecordPointerT::AppendString(std::string& out) const {
  char buf[kMaxTextLen];
  out.append(buf, PutText(buf, *this));
}

std::string RecordPointerT::String() const {
  std::string s;
  AppendString(s);
  return s;
}

Error RecordPointerT::Decode(std::string_view text) {
  if (text.empty()) return errs::DataIncorrectCP;
  cp.assign(text);
  if (text.size() < 4) return errs::DataIncorrectCP;
  std::string_view rest = text.substr(4);
  char crc[4];
  PutCrc(crc, CalculateCRC(X25, rest));
  if (std::string_view(crc, 4) != text.substr(0, 4)) return errs::DataIncorrectCP;
  // Parsed into locals so that a fault in a later field leaves the numbers already held untouched.
  int64_t id = 0, offset = 0, time = 0, row = 0;
  if (!TakeField(rest, id) || !TakeField(rest, offset) || !TakeField(rest, time) || !ParseHex(rest, row))
    return errs::DataIncorrectCP;
  Id = id;
  Offset = offset;
  Time = time;
  RowIndex = row;
  return Error();
}

std::string RecordPointerT::MarshalJSON() const {
  std::string s;
  s.reserve(kMaxTextLen + 2);
  s.push_back('"');
  AppendString(s);
  s.push_back('"');
  return s;
}

Error RecordPointerT::UnmarshalJSON(std::string_view json) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return errs::DataIncorrectCP;
  return Decode(json.substr(1, json.size() - 2));
}

std::string String(const RecordPointerT* p) { return p ? p->String() : std::string(); }

std::string MarshalJSON(const RecordPointerT* p) { return p ? p->MarshalJSON() : std::string("\"\""); }

std::string intToStringWithLen(int64_t v) {
  char buf[19];
  return std::string(buf, PutField(buf, v));
}

void WriteJson(JsonWriter& w, const std::optional<RecordPointerT>& p) {
  if (!p) {
    w.Null();
    return;
  }
  char buf[RecordPointerT::kMaxTextLen];
  w.String(std::string_view(buf, static_cast<size_t>(PutText(buf, *p) - buf)));
}

}  // namespace vel::engine

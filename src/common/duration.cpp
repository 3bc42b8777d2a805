/*
 * Converts between duration texts and signed nanoseconds. Parsing eats the text from the front,
 * term by term, and sums magnitudes in uint64_t, applying the sign only at the end. Printing works
 * the other way round, filling a buffer from its end towards its start and then trimming zero
 * parts.
 */
#include "common/duration.h"

#include <array>

#include "common/quote.h"

namespace vel {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of INT64_MIN

struct Unit {
  std::string_view name;
  uint64_t ns;
};

// Names are compared whole, so "m" cannot match "ms" and the order of entries does not matter.
constexpr std::array<Unit, 9> kUnits{{
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60000000000},
    {"h", 3600000000000},
    {"d", 86400000000000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view orig) {
  std::string t = "time: invalid duration ";
  AppendQuoted(t, orig);
  return Error::Text(std::move(t));
}

// Leading decimal digits of s into x, consuming them. False on overflow
// past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Stops before x * 10 can pass 2^63: the bound is 922337203685477580, and with that x a last
    // digit 8 gives exactly 2^63, while 9 is caught below.
    if (x > (kLimit - 1) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: x / scale is their value. Digits beyond what x
// can hold are consumed and ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Keeps looping instead of breaking, so that i still passes the ignored digits and they are
    // removed from s.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view s, bool allowDays) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" need no unit either.
  if (s == "0") return int64_t{0};
  if (s.empty()) return Invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return Invalid(orig);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return Invalid(orig);
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, "." does not.
    if (!pre && !post) return Invalid(orig);

    // The unit runs to the next digit or point, so "3sec" yields "sec" and a sign inside the text
    // becomes part of a unit name.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      std::string t = "time: missing unit in duration ";
      AppendQuoted(t, orig);
      return Error::Text(std::move(t));
    }
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const Unit& u : kUnits)
      if (u.name == name && (allowDays || name != "d")) unit = u.ns;
    if (unit == 0) {
      std::string t = "time: unknown unit ";
      AppendQuoted(t, name);
      t += " in duration ";
      AppendQuoted(t, orig);
      return Error::Text(std::move(t));
    }

    // Checks by division before multiplying: for hours the quotient is 2562047, so 2562048h is
    // refused.
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    // For "1.5h", f is 5 and scale 10, which adds 1.8e12 ns to the 3.6e12 of the whole hour.
    if (f > 0) {
      // f < scale, so the product stays below one unit: no overflow in the cast.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    // total never exceeds kLimit, so this subtraction cannot wrap, whereas total + v could.
    if (v > kLimit - total) return Invalid(orig);
    total += v;
  }
  if (neg) return static_cast<int64_t>(0 - total);  // total == 2^63 gives INT64_MIN
  // 2^63 fits only as a negative number.
  if (total > kLimit - 1) return Invalid(orig);
  return static_cast<int64_t>(total);
}

namespace {

// Writes v / 10^prec's fraction digits (trailing zeros dropped, no point when
// they are all zero) backwards before `w`; returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>(v % 10);
    // Once a nonzero digit is met, all digits to its left are kept, zeros included.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string ShortDur(int64_t ns) {
  // The longest result, for INT64_MIN, takes 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  const bool neg = ns < 0;
  uint64_t u = static_cast<uint64_t>(ns);
  // Negating as unsigned also works for INT64_MIN, whose magnitude 2^63 does not fit in int64_t.
  if (neg) u = 0 - u;

  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The buffer fills backwards, so the second UTF-8 byte goes in first.
      buf[--w] = '\xb5';  // U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // FmtFrac leaves the whole part in u: 1500 writes "5" and ".", then u is 1, giving "1.5µs".
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';

  std::string_view out(buf + w, sizeof buf - w);
  // The order matters: "2h0m0s" becomes "2h0m" and only then "2h". "1h10m0s" stops at "1h10m",
  // since "h0m" does not match.
  if (out.ends_with("m0s")) out.remove_suffix(2);
  if (out.ends_with("h0m")) out.remove_suffix(2);
  return std::string(out);
}

}  // namespace vel

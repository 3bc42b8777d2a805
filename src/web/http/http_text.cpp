/*
 * Converts between HTTP text and values: URL paths and queries, the times and durations shown for
 * connections, and HTTP dates. The functions are independent of each other and share only
 * kProcessStart, the zero point of the monotonic reading in TimeConnectText. ParseQuery builds on
 * PercentDecode, and DurationText on FracText. Decoders report bad input as nullopt, which
 * ParseQuery turns into a skipped pair.
 */
#include "web/http/http_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/path.h"

namespace vel::web {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Digits of v / 10^prec with the fraction's trailing zeros dropped.
std::string FracText(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return s;
  // Filled from the right, so leading zeros of the fraction survive: 1050 with prec 3 gives "050",
  // then "05", and the result "1.05".
  std::string f(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two more characters, so "%4" at the end stays as it is, and so does "%zz". A
    // decoded "%2B" remains a plus sign, since only a literal "+" reaches the branch below.
    if (c == '%' && i + 2 < s.size()) {
      const int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
      if (h >= 0 && l >= 0) {
        c = static_cast<char>(h * 16 + l);
        i += 2;
      }
    } else if (c == '+' && plus) {
      c = ' ';
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string PathEscape(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift must give an index
  // from 0 to 15. A blank becomes "%20".
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-._~/!$&'()*+,;=:@", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CleanUrlPath(std::string_view path) {
  std::string rooted = "/";  // appended: GCC 12 reports a false -Wrestrict for "/" + text
  rooted += path;
  std::string p = CleanPath(rooted);
  // Puts back the slash that cleaning drops: "/a/" is cleaned to "/a" and ends as "/a/". A path
  // that resolves to the root, such as "/a/../", stays "/".
  if (p != "/" && path.size() > 1 && path.back() == '/') p += '/';
  return p;
}

std::map<std::string, std::vector<std::string>, std::less<>> ParseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>, std::less<>> q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c"; with no "=" the whole
    // pair is the key and its value is empty.
    const size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), true);
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!k || !v) continue;
    q[*k].push_back(std::move(*v));
  }
  return q;
}

std::string TimeConnectText(std::chrono::system_clock::time_point wall,
                            std::chrono::steady_clock::time_point mono) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(wall.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1.5 s splits into -1 and
  // -0.5, which becomes second -2 with fraction 0.5.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char head[64], zone[64];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string s = head;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string ft = f;
    while (ft.back() == '0') ft.pop_back();
    s += ft;
  }
  s += ' ';
  s += zone;
  int64_t m = duration_cast<nanoseconds>(mono - kProcessStart).count();
  const char sign = m < 0 ? '-' : '+';
  // Negated as unsigned, since negating the smallest int64_t would overflow. A reading taken
  // before kProcessStart gets a minus sign.
  const uint64_t um = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
  char mt[48];
  std::snprintf(mt, sizeof mt, " m=%c%llu.%09llu", sign, static_cast<unsigned long long>(um / 1'000'000'000),
                static_cast<unsigned long long>(um % 1'000'000'000));
  return s + mt;
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  const uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string s;
  if (u < 1'000'000'000) {
    if (u < 1'000) s = std::to_string(u) + "ns";
    else if (u < 1'000'000) s = FracText(u, 3) + "µs";
    else s = FracText(u, 6) + "ms";
  } else {
    const uint64_t totalSec = u / 1'000'000'000;
    // Built from the right: 3723.5 s gives "3.5s", then 62 minutes put "2m" and "1h" in front.
    // Hours do not roll over into days, so 90000 s is "25h0m0s".
    s = FracText(u % 60'000'000'000, 9) + "s";
    const uint64_t mins = totalSec / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      if (mins >= 60) s = std::to_string(mins / 60) + "h" + s;
    }
  }
  return neg ? "-" + s : s;
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  std::tm tm{};
  const std::string text(s);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left after "GMT" makes the whole date invalid.
  if (!end || *end != '\0') return std::nullopt;
  // Reads the fields as UTC; mktime would shift them by the local zone.
  return timegm(&tm);
}

}  // namespace vel::web

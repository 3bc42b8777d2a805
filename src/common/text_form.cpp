/*
 * Turns numbers and Value trees into text appended to a string. A float first has NaN and the
 * infinities settled, then tries the exact path for multiples of 1/8, and otherwise has its
 * shortest digits extracted and laid out by WriteDecimal. AppendValueText picks the form by kind
 * and calls itself for the elements of lists and maps. The Write functions return the end of their
 * text, add no terminator and rely on the caller for room.
 */
#include "common/text_form.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vel {
namespace {

template <class F>
ShortestDecimal Decompose(F v) {
  // Scientific shortest output is "[-]d[.ddd]e±XX": its digits and exponent are
  // all we need; the layout is ours.
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  ShortestDecimal d;
  const char* p = buf;
  if (p < r.ptr && *p == '-') {
    d.negative = true;
    ++p;
  }
  // Gathers the digits without the point: "-1.5e-07" leaves digits "15", count 2 and, after the
  // exponent is read below, exp10 -7.
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.' && d.count < static_cast<int>(sizeof d.digits)) d.digits[d.count++] = *p;
  if (p < r.ptr) ++p;  // 'e'
  bool negExp = false;
  if (p < r.ptr && (*p == '-' || *p == '+')) negExp = *p++ == '-';
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  d.exp10 = negExp ? -e : e;
  // Keeps count at 1 or more, because WriteDecimal reads digits[0] unconditionally in exponent
  // form.
  if (d.count == 0) d.digits[d.count++] = '0';
  return d;
}

}  // namespace

ShortestDecimal ToShortestDecimal(double v) { return Decompose(v); }
ShortestDecimal ToShortestDecimal(float v) { return Decompose(v); }

char* WriteDecimal(char* p, const ShortestDecimal& d, bool exponentForm, int minExpDigits) {
  if (d.negative) *p++ = '-';
  const int n = d.count;
  const int e = d.exp10;
  auto copy = [&p](const char* from, int count) {
    std::memcpy(p, from, static_cast<size_t>(count));
    p += count;
  };
  if (exponentForm) {
    *p++ = d.digits[0];
    if (n > 1) {
      *p++ = '.';
      copy(d.digits + 1, n - 1);
    }
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    char eb[8];
    int en = 0;
    // Digits come out lowest first, so they wait in eb and are written backwards. The en == 0 test
    // gives a zero exponent its one digit. With e = -7 and minExpDigits 2, eb holds "7" and one
    // zero pads it to "-07".
    for (int a = e < 0 ? -e : e; a > 0 || en == 0; a /= 10) eb[en++] = static_cast<char>('0' + a % 10);
    for (int k = en; k < minExpDigits; ++k) *p++ = '0';
    while (en > 0) *p++ = eb[--en];
    return p;
  }
  if (e >= 0) {
    // A whole number: digits "15" with e = 3 need 3 + 1 - 2 = 2 zeros, giving "1500".
    if (n <= e + 1) {
      copy(d.digits, n);
      std::memset(p, '0', static_cast<size_t>(e + 1 - n));
      p += e + 1 - n;
    } else {
      // The point falls inside the digits: "1234567" with e = 5 splits after six of them, giving
      // "123456.7".
      copy(d.digits, e + 1);
      *p++ = '.';
      copy(d.digits + e + 1, n - e - 1);
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    // Digits "12" with e = -4 get three zeros after the point, giving "0.00012".
    std::memset(p, '0', static_cast<size_t>(-e - 1));
    p += -e - 1;
    copy(d.digits, n);
  }
  return p;
}

void AppendDecimal(std::string& out, const ShortestDecimal& d, bool exponentForm, int minExpDigits) {
  // The longest form: sign, 17 digits, a point and "0." with 20 zeros
  // before them, or a five-character exponent.
  char buf[64];
  out.append(buf, WriteDecimal(buf, d, exponentForm, minExpDigits));
}

char* WriteEighths(char* p, double v, bool f32) {
  // Below the limit a step of the value is at most 2^-13, so a decimal with
  // fewer places (at least 1/1000 away) never reads back as v: the exact
  // digits are the shortest, and the closest.
  const double a = std::fabs(v);
  // Scaling by a power of two does not round in this range, so s is whole exactly when v is a
  // multiple of 1/8.
  const double s = v * 8;
  // The comparison is negated so that NaN, which fails it, also returns null.
  if (!(a < (f32 ? 0x1p11 : 0x1p40)) || s != std::trunc(s)) return nullptr;
  // signbit also sees the sign of -0.0, which v < 0 would miss.
  if (std::signbit(v)) *p++ = '-';
  const uint64_t n = static_cast<uint64_t>(s < 0 ? -s : s);
  // The upper bits are the whole part and the low three count the eighths: 2.375 gives n = 19, so
  // 19 >> 3 = 2 and 19 & 7 = 3, which selects ".375".
  p = std::to_chars(p, p + 24, n >> 3).ptr;
  static constexpr std::string_view kFrac[8] = {"", ".125", ".25", ".375", ".5", ".625", ".75", ".875"};
  const std::string_view f = kFrac[n & 7];
  std::memcpy(p, f.data(), f.size());
  return p + f.size();
}

char* WriteFloatText(char* p, double v, bool isFloat32) {
  auto word = [p](std::string_view w) {
    std::memcpy(p, w.data(), w.size());
    return p + w.size();
  };
  if (std::isnan(v)) return word("NaN");
  if (std::isinf(v)) return word(v > 0 ? "+Inf" : "-Inf");
  // A double beyond float range cannot have come from a float; converting it
  // would be undefined, so it keeps double digits.
  const bool f32 = isFloat32 && std::fabs(v) <= std::numeric_limits<float>::max();
  // From 1e6 up the text needs exponent form, which WriteEighths cannot produce. The small end
  // needs no such check, as the smallest nonzero multiple of 1/8 is 0.125.
  if (std::fabs(v) < 1e6)
    if (char* end = WriteEighths(p, v, f32)) return end;
  const ShortestDecimal d = f32 ? ToShortestDecimal(static_cast<float>(v)) : ToShortestDecimal(v);
  return WriteDecimal(p, d, d.exp10 < -4 || d.exp10 >= 6, 2);
}

void AppendFloatText(std::string& out, double v, bool isFloat32) {
  char buf[kMaxFloatTextBytes];
  out.append(buf, WriteFloatText(buf, v, isFloat32));
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t text, that of the minimum, is 20 characters with its sign, so to_chars
  // cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

template <class Seq>
void AppendByteList(std::string& out, const Seq& bytes) {
  out.push_back('[');
  bool first = true;
  for (uint8_t b : bytes) {
    if (!first) out.push_back(' ');
    first = false;
    AppendUint(out, b);
  }
  out.push_back(']');
}

}  // namespace

void AppendValueText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::None: out.append("<nil>"); break;
    case Kind::Bool: out.append(*v.If<bool>() ? "true" : "false"); break;
    case Kind::I8: AppendInt(out, *v.If<int8_t>()); break;
    case Kind::I16: AppendInt(out, *v.If<int16_t>()); break;
    case Kind::I32: AppendInt(out, *v.If<int32_t>()); break;
    case Kind::I64: AppendInt(out, *v.If<int64_t>()); break;
    case Kind::U8: AppendUint(out, *v.If<uint8_t>()); break;
    case Kind::U16: AppendUint(out, *v.If<uint16_t>()); break;
    case Kind::U32: AppendUint(out, *v.If<uint32_t>()); break;
    case Kind::U64: AppendUint(out, *v.If<uint64_t>()); break;
    case Kind::F32: AppendFloatText(out, *v.If<float>(), true); break;
    case Kind::F64: AppendFloatText(out, *v.If<double>(), false); break;
    case Kind::Text: out.append(*v.If<std::string>()); break;
    case Kind::Bytes: AppendByteList(out, *v.If<Bytes>()); break;
    case Kind::Raw8: AppendByteList(out, *v.If<Raw8>()); break;
    case Kind::Map: {
      out.append("map[");
      bool first = true;
      for (const auto& [k, e] : *v.IfMap()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        AppendValueText(out, e);
      }
      out.push_back(']');
      break;
    }
    case Kind::List: {
      out.push_back('[');
      bool first = true;
      // Texts are not quoted, so a list of the one text "a b" and a list of "a" and "b" both read
      // "[a b]": this form cannot be parsed back.
      for (const auto& e : *v.IfList()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendValueText(out, e);
      }
      out.push_back(']');
      break;
    }
  }
}

std::string ValueText(const Value& v) {
  std::string s;
  AppendValueText(s, v);
  return s;
}

namespace format_detail {

void FormatStringDoesNotMatchArguments() {}

// Copies literal text in runs, where start marks the first character not yet written. args[k] and
// fns[k] must belong together, since the function casts the bare pointer back to its type.
void AppendFormatted(std::string& out, std::string_view f, const void* const* args, const AppendFn* fns, size_t n) {
  size_t next = 0;
  size_t start = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if ((c != '{' && c != '}') || i + 1 >= f.size()) continue;
    const char c2 = f[i + 1];
    // Only "{{", "}}" and "{}" count as pairs; a brace outside them stays in the current run as
    // plain text.
    if (c2 != c && !(c == '{' && c2 == '}')) continue;
    out.append(f.data() + start, i - start);
    if (c == '{' && c2 == '}') {
      // A placeholder beyond the last argument writes nothing instead of reading past the arrays.
      if (next < n) fns[next](out, args[next]);
      ++next;
    } else {
      out.push_back(c);
    }
    // Steps over the pair's second brace, so that it cannot open another pair: for a pair at 0 and
    // 1, i becomes 1 and the next run starts at 2.
    start = ++i + 1;
  }
  out.append(f.data() + start, f.size() - start);
}

}  // namespace format_detail
}  // namespace vel

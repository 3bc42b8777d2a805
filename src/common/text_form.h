#pragma once
// The default text form of values and the small formatter built on it, used by
// the log lines, row JSON and error texts.
//
// Default text form, fixed:
//   integers     decimal
//   bools        true / false
//   floats       shortest digits that read back to the same number (float32
//                values at float32 precision); exponent form with at least two
//                exponent digits when the decimal exponent is < -4 or >= 6
//                (1e+06, 1.5e-07, 100000); -0 stays "-0"; NaN, +Inf, -Inf
//   texts        as they are, unquoted
//   byte lists   [1 2 3]   (also the fixed 8-byte raw value)
//   lists        [a b c]   (elements in their text form)
//   maps         map[k1:v1 k2:v2]   (key order)
//   none         <nil>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/value.h"

namespace vel {

// The shortest decimal digits that read back as a finite number.
struct ShortestDecimal {
  char digits[24];  // no sign and no dot; "0" for zero
  int count = 0;
  int exp10 = 0;    // decimal exponent of the first digit: 1.5e3 gives 3
  bool negative = false;
};
// v must be finite. Float overloads give float32 digits.
ShortestDecimal ToShortestDecimal(double v);
ShortestDecimal ToShortestDecimal(float v);
// Fixed notation ("0.00012", "1500") or d.ddd e±X with at least minExpDigits
// exponent digits.
void AppendDecimal(std::string& out, const ShortestDecimal& d, bool exponentForm, int minExpDigits);
// The same into p (64 bytes of room); the end of it.
char* WriteDecimal(char* p, const ShortestDecimal& d, bool exponentForm, int minExpDigits);
// v in fixed notation, when it is a multiple of 1/8 below 2^40 in magnitude
// (2^11 with f32, for a value from a float at float32 precision): then its
// exact digits ("-0", "12", "0.375") are its shortest ones, and no shortest
// search is needed. The end of the text in p (32 bytes of room), or null
// with nothing written for any other value.
char* WriteEighths(char* p, double v, bool f32);

// Default text form of a float. With isFloat32 the value (which must then come
// from a float) is written at float32 precision.
void AppendFloatText(std::string& out, double v, bool isFloat32);
// The same into p (kMaxFloatTextBytes of room); the end of it.
inline constexpr size_t kMaxFloatTextBytes = 64;
char* WriteFloatText(char* p, double v, bool isFloat32);
void AppendValueText(std::string& out, const Value& v);
std::string ValueText(const Value& v);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// One operand in its default text form: texts as they are (a null char
// pointer as "<nil>"), char as the character, bools, integers and floats as
// above, Value by its text form, anything with a Text() member (Error,
// PrjError) by that text, enums by their number.
template <class T>
void AppendText(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<U, char>) {
    out.push_back(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(out, v);
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(out, v);
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendFloatText(out, static_cast<double>(v), std::is_same_v<U, float>);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) out.append("<nil>");
    else out.append(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Value>) {
    AppendValueText(out, v);
  } else if constexpr (requires { v.Text(); }) {
    out.append(v.Text());
  } else if constexpr (std::is_enum_v<U>) {
    AppendText(out, static_cast<std::underlying_type_t<U>>(v));
  } else {
    static_assert(sizeof(U) == 0, "no default text form for this type");
  }
}

// The operands in their text form, separated by single blanks.
template <class... A>
void AppendLine(std::string& out, const A&... args) {
  bool first = true;
  ((first ? void(first = false) : out.push_back(' '), AppendText(out, args)), ...);
}

namespace format_detail {
// Not constexpr on purpose: reaching it while checking a format string makes
// the call ill-formed, so a format/argument mismatch fails to compile.
void FormatStringDoesNotMatchArguments();

// Number of "{}" placeholders; -1 for a stray brace ("{{" and "}}" are literal).
constexpr int CountPlaceholders(std::string_view f) {
  int n = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '{') {
      if (i + 1 < f.size() && f[i + 1] == '{') ++i;
      else if (i + 1 < f.size() && f[i + 1] == '}') ++i, ++n;
      else return -1;
    } else if (f[i] == '}') {
      if (i + 1 < f.size() && f[i + 1] == '}') ++i;
      else return -1;
    }
  }
  return n;
}

using AppendFn = void (*)(std::string&, const void*);
template <class T>
void AppendErased(std::string& out, const void* p) {
  AppendText(out, *static_cast<const T*>(p));
}
void AppendFormatted(std::string& out, std::string_view f, const void* const* args, const AppendFn* fns, size_t n);
}  // namespace format_detail

// A format string checked at compile time: each "{}" takes the next argument
// in its default text form; "{{" and "}}" are literal braces.
template <class... A>
struct FormatString {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& s) : text(s) {  // NOLINT: implicit by design
    if (format_detail::CountPlaceholders(text) != static_cast<int>(sizeof...(A)))
      format_detail::FormatStringDoesNotMatchArguments();
  }
  std::string_view text;
};

template <class... A>
void AppendFormat(std::string& out, FormatString<std::type_identity_t<A>...> f, const A&... args) {
  const void* ptrs[sizeof...(A) + 1] = {static_cast<const void*>(&args)...};
  const format_detail::AppendFn fns[sizeof...(A) + 1] = {&format_detail::AppendErased<A>...};
  format_detail::AppendFormatted(out, f.text, ptrs, fns, sizeof...(A));
}

template <class... A>
std::string Format(FormatString<std::type_identity_t<A>...> f, const A&... args) {
  std::string out;
  AppendFormat<A...>(out, f, args...);
  return out;
}

}  // namespace vel

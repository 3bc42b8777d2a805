/*
 * Converts between byte counts and text in both directions, with different units each way.
 * UnmarshalText reads digits, trims blanks around the unit, refuses the bit spellings, then looks
 * up the lower-cased unit and multiplies by a power of 1024. LenReadable divides by a power of
 * 1000 and cuts the remainder's digits to the wanted precision using integers only, so nothing is
 * rounded.
 */
#include "common/data_size.h"

#include <array>
#include <cstdio>
#include <limits>

#include "common/quote.h"

namespace vel {
namespace {

struct SizeUnit {
  std::string_view name;
  uint64_t factor;
};

// The list is two entries shorter than the array, leaving two slots at the end with an empty name
// and factor 0. The "" entry must stay ahead of them so that a bare number matches it first and
// never divides by 0.
constexpr std::array<SizeUnit, 32> kSizeUnits{{
    {"", ByteSize::B},           {"b", ByteSize::B},          {"byte", ByteSize::B},
    {"k", ByteSize::KB},         {"kb", ByteSize::KB},        {"kilo", ByteSize::KB},
    {"kilobyte", ByteSize::KB},  {"kilobytes", ByteSize::KB}, {"m", ByteSize::MB},
    {"mb", ByteSize::MB},        {"mega", ByteSize::MB},      {"megabyte", ByteSize::MB},
    {"megabytes", ByteSize::MB}, {"g", ByteSize::GB},         {"gb", ByteSize::GB},
    {"giga", ByteSize::GB},      {"gigabyte", ByteSize::GB},  {"gigabytes", ByteSize::GB},
    {"t", ByteSize::TB},         {"tb", ByteSize::TB},        {"tera", ByteSize::TB},
    {"terabyte", ByteSize::TB},  {"terabytes", ByteSize::TB}, {"p", ByteSize::PB},
    {"pb", ByteSize::PB},        {"peta", ByteSize::PB},      {"petabyte", ByteSize::PB},
    {"petabytes", ByteSize::PB}, {"e", ByteSize::EB},         {"eb", ByteSize::EB},
}};

// Compared before lower-casing, since case is the only difference: "10Mb" is refused, while "10mb"
// and "10MB" are megabytes.
constexpr std::array<std::string_view, 6> kBitUnits{"Kb", "Mb", "Gb", "Tb", "Pb", "Eb"};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Error SizeError(std::string_view input, const Sentinel& reason) {
  std::string ctx = "UnmarshalText: parsing ";
  AppendQuoted(ctx, input);
  return Error::Wrap(ctx, reason);
}

}  // namespace

Error ByteSize::UnmarshalText(std::string_view t) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  size_t i = 0;
  uint64_t n = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    // Tests for overflow before it happens. With n at 1844674407370955161, a next digit of 5 gives
    // exactly the maximum and passes; 6 lowers the quotient by one and is refused.
    if (n > (kMax - d) / 10) {
      value = kMax;
      return SizeError(t, ErrSizeRange);
    }
    n = n * 10 + d;
  }
  // Also catches a leading blank, sign or unit, as nothing is skipped before the digits.
  if (i == 0) {
    value = 0;
    return SizeError(t, ErrSizeSyntax);
  }

  std::string_view unit = t.substr(i);
  while (!unit.empty() && IsSpace(unit.front())) unit.remove_prefix(1);
  while (!unit.empty() && IsSpace(unit.back())) unit.remove_suffix(1);
  for (std::string_view bits : kBitUnits) {
    if (unit == bits) {
      value = 0;
      return SizeError(t, ErrSizeBits);
    }
  }

  // Longer than any unit: cannot match, and keeps the lower-case copy on the stack.
  char lower[16];
  if (unit.size() > sizeof lower) {
    value = 0;
    return SizeError(t, ErrSizeSyntax);
  }
  for (size_t k = 0; k < unit.size(); ++k) {
    const char c = unit[k];
    lower[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower, unit.size());
  for (const SizeUnit& u : kSizeUnits) {
    if (u.name != key) continue;
    // Dividing avoids an overflowing product: for "eb" the quotient is 15, so 15 fits and 16 is
    // out of range.
    if (n > kMax / u.factor) {
      value = kMax;
      return SizeError(t, ErrSizeRange);
    }
    value = n * u.factor;
    return {};
  }
  value = 0;
  return SizeError(t, ErrSizeSyntax);
}

std::string LenReadable(int64_t length, int decimals) {
  // Negative counts leave here too, as plain bytes.
  if (length <= 1000) return std::to_string(length) + " B";
  struct Step {
    int64_t divisor;
    int width;
    const char* unit;
  };
  static constexpr Step kSteps[] = {
      {1000000000000, 12, "TB"}, {1000000000, 9, "GB"}, {1000000, 6, "MB"}, {1000, 3, "KB"}};
  const Step* s = &kSteps[3];
  for (const Step& st : kSteps) {
    // The comparison is strict, so exactly 1000000 stays in the smaller unit as "1000.00 KB".
    if (length > st.divisor) {
      s = &st;
      break;
    }
  }
  const int64_t whole = length / s->divisor;
  const int64_t rest = length - whole * s->divisor;
  char out[64];
  if (decimals <= 0) {
    std::snprintf(out, sizeof out, "%lld %s", static_cast<long long>(whole), s->unit);
    return out;
  }
  const int keep = decimals < s->width ? decimals : s->width;
  char digits[16];
  // Zero padding keeps the place value of the remainder: 1001 leaves 1, written "001", so two
  // decimals read "1.00 KB" and not "1.1 KB".
  std::snprintf(digits, sizeof digits, "%0*lld", s->width, static_cast<long long>(rest));
  std::snprintf(out, sizeof out, "%lld.%.*s %s", static_cast<long long>(whole), keep, digits,
                s->unit);
  return out;
}

}  // namespace vel

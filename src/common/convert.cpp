/*
 * Reads stored value bytes as typed values, writes values back as bytes, and coerces loosely typed
 * client values to the type a code names. Reading indexes one of two constant tables of function
 * pointers, chosen by byte order, and the named ByteTo methods use the same tables as
 * GetConverter. Writing reduces a number to a single 64-bit pattern and stores it in Order, while
 * texts and byte lists skip that step and are copied. Client values first become a wide integer or
 * a real and are then cut or rounded to the target type. A result depends only on the arguments
 * and Order; no call leaves anything behind for the next.
 */
#include "common/convert.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "common/endian.h"
#include "common/quote.h"

namespace vel {

namespace {

using namespace karo;

// Under IEC 559 a double out of float range rounds to infinity, so narrowing
// is defined for every input.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);
float ToF32(double d) { return static_cast<float>(d); }

// --- Decoders, one instance per byte order ---

template <bool BE>
uint64_t LoadN(const uint8_t* p, size_t n) {
  // Input of 8 bytes or more takes the fixed-width load, so bytes past the eighth have no effect.
  // Shorter input must go through the bounded loaders: {0x01, 0x02} becomes 0x0102 in big-endian
  // and 0x0201 in little-endian.
  if (n >= 8) return BE ? LoadBE64(p) : LoadLE64(p);
  return BE ? LoadBEUpTo8(p, n) : LoadLEUpTo8(p, n);
}

// Make is a template argument, not a parameter, so each instance has the plain Decoder signature
// and fits in the tables. The cast to T keeps the low bits: big-endian bytes ending in 01 80 00
// load as 0x18000, which as int16_t is -32768.
template <bool BE, class T, Value (*Make)(T)>
Value DecodeInt(const uint8_t* p, size_t n) {
  return Make(static_cast<T>(LoadN<BE>(p, n)));
}

template <bool BE>
Value DecodeBool(const uint8_t* p, size_t n) {
  return Value::Bool(LoadN<BE>(p, n) != 0);
}

// With short input the zeroed high-order byte holds the sign and most of the exponent, so the
// result is a tiny positive number or zero, not an approximation of the stored one.
template <bool BE>
Value DecodeF64(const uint8_t* p, size_t n) {
  return Value::F64(std::bit_cast<double>(LoadN<BE>(p, n)));
}

// A REAL is stored widened to f64 by NumberBits, so all eight bytes are read as a double before
// narrowing. Each finite float is exact as a double and comes back unchanged.
template <bool BE>
Value DecodeF32(const uint8_t* p, size_t n) {
  return Value::F32(ToF32(std::bit_cast<double>(LoadN<BE>(p, n))));
}

// A CHAR written through the client interfaces is a number (its byte is the
// low-order one); one written as text is left-aligned (its byte is the first).
template <bool BE>
Value DecodeChar(const uint8_t* p, size_t n) {
  // Without this return v would be 0 and no bytes at all would read as a one-byte text holding
  // NUL.
  if (n == 0) return Value::Str(std::string());
  uint64_t v = LoadN<BE>(p, n);
  // Big-endian 00 .. 00 41 loads as 0x41 and gives 'A' from v; 41 00 .. 00 has bits above the low
  // byte, so 'A' comes from p[0]. Eight zero bytes give a NUL character, not the empty text.
  auto c = static_cast<char>(v >> 8 == 0 ? v : p[0]);
  return Value::Str(std::string(1, c));
}

// Needs no byte order, so both tables share this function. The length is not capped at 8 and zero
// bytes are kept, unlike in ByteToString. With n of 0, p is not used.
Value DecodeText(const uint8_t* p, size_t n) {
  return Value::Str(n ? std::string(reinterpret_cast<const char*>(p), n) : std::string());
}

// BANY is the highest code, so 29 slots let a code be the index itself. A code added above BANY
// needs a larger bound here.
constexpr size_t kCodes = BANY + 1;

template <bool BE>
constexpr std::array<Decoder, kCodes> MakeDecoders() {
  // The braces set each slot to nullptr, and a code not assigned below stays that way, which is
  // how GetConverter reports that it has no decoder.
  std::array<Decoder, kCodes> t{};
  t[BOOL] = DecodeBool<BE>;
  t[SINT] = DecodeInt<BE, int8_t, Value::I8>;
  t[INT] = DecodeInt<BE, int16_t, Value::I16>;
  t[DINT] = DecodeInt<BE, int32_t, Value::I32>;
  t[LINT] = DecodeInt<BE, int64_t, Value::I64>;
  t[USINT] = DecodeInt<BE, uint8_t, Value::U8>;
  t[UINT] = DecodeInt<BE, uint16_t, Value::U16>;
  t[UDINT] = DecodeInt<BE, uint32_t, Value::U32>;
  t[ULINT] = DecodeInt<BE, uint64_t, Value::U64>;
  t[REAL] = DecodeF32<BE>;
  t[LREAL] = DecodeF64<BE>;
  t[STRING] = DecodeText;
  t[WSTRING] = DecodeText;
  t[CHAR] = DecodeChar<BE>;
  t[BYTE] = DecodeInt<BE, uint8_t, Value::U8>;
  return t;
}

// Constant-initialized, so the tables are usable during static initialization and need no lock.
constexpr auto kDecodersBE = MakeDecoders<true>();
constexpr auto kDecodersLE = MakeDecoders<false>();

// --- Numbers ---

// The 8-byte pattern of a number or bool: integers sign- or zero-extended,
// floats as f64 bits. A plain switch: std::visit here doubles the cost of a
// row append.
bool NumberBits(const Value& v, uint64_t& bits) {
  const auto& s = v.storage();
  // An int8_t of -2 becomes 0xfffffffffffffffe, so its low byte 0xfe still decodes as -2, while a
  // uint8_t of 255 becomes 0xff with zeros above.
  auto sx = [&](auto x) { bits = static_cast<uint64_t>(static_cast<int64_t>(x)); };
  auto zx = [&](auto x) { bits = static_cast<uint64_t>(x); };
  // The unchecked dereferences rely on kind() naming the alternative that storage() holds; get_if
  // gives null on a mismatch.
  switch (v.kind()) {
    case Kind::Bool: zx(*std::get_if<bool>(&s)); return true;
    case Kind::I8: sx(*std::get_if<int8_t>(&s)); return true;
    case Kind::I16: sx(*std::get_if<int16_t>(&s)); return true;
    case Kind::I32: sx(*std::get_if<int32_t>(&s)); return true;
    case Kind::I64: sx(*std::get_if<int64_t>(&s)); return true;
    case Kind::U8: zx(*std::get_if<uint8_t>(&s)); return true;
    case Kind::U16: zx(*std::get_if<uint16_t>(&s)); return true;
    case Kind::U32: zx(*std::get_if<uint32_t>(&s)); return true;
    case Kind::U64: zx(*std::get_if<uint64_t>(&s)); return true;
    // Widening gives REAL and LREAL one stored form: 1.5f and 1.5 both become 0x3ff8000000000000.
    case Kind::F32: bits = std::bit_cast<uint64_t>(static_cast<double>(*std::get_if<float>(&s))); return true;
    case Kind::F64: bits = std::bit_cast<uint64_t>(*std::get_if<double>(&s)); return true;
    default: return false;
  }
}

// Truncation toward zero that saturates at the bounds and gives 0 for NaN.
int32_t SatI32(double d) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // These bounds are the nearest whole numbers outside int32, both exact in f64. A value such as
  // -2147483648.5 passes both tests and truncates to the minimum.
  if (d >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// The same rules as SatI32 at 64 bits. The lower test is strict because -2^63 itself fits and the
// next f64 below it is already 2048 further down.
int64_t SatI64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Negative numbers go through int64 and keep its bits.
uint64_t SatU64(double d) {
  if (std::isnan(d)) return 0;
  // -1.0 becomes 0xffffffffffffffff, not 0; anything below -2^63 sticks at 0x8000000000000000.
  if (d < 0) return static_cast<uint64_t>(SatI64(d));
  if (d >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  // The upper half of the range does not fit int64, so 2^63 is subtracted, which is exact here,
  // and the top bit is put back: 2^63 itself gives 0 with bit 63 set.
  if (d >= 0x1p63) return static_cast<uint64_t>(d - 0x1p63) | uint64_t{1} << 63;
  return static_cast<uint64_t>(static_cast<int64_t>(d));
}

// --- Parsers ---

Error ParseError(std::string_view fn, std::string_view s, std::string_view why) {
  std::string t(fn);
  t += ": parsing ";
  AppendQuoted(t, s);
  t += ": ";
  t += why;
  return Error::Text(std::move(t));
}

// The number syntax allows a leading '+', which from_chars does not.
std::string_view StripPlus(std::string_view s) {
  // The test of the second character keeps "+-5" whole, so that from_chars rejects it instead of
  // reading -5. A lone "+" is left to fail too.
  if (s.size() > 1 && s[0] == '+' && s[1] != '+' && s[1] != '-') s.remove_prefix(1);
  return s;
}

Result<int64_t> ParseI64(std::string_view s) {
  std::string_view t = StripPlus(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed, so "5.0" fails. On overflow from_chars still moves p past the
  // digits, so a plain number that is too long gets to the range error below.
  if (ec == std::errc::invalid_argument || p != t.data() + t.size())
    return ParseError("ParseInt", s, "invalid syntax");
  if (ec == std::errc::result_out_of_range) return ParseError("ParseInt", s, "value out of range");
  return v;
}

// Whether a well-formed decimal number that does not fit is too small (it
// then reads as zero) rather than too large: the decimal exponent of its first
// non-zero digit is negative.
bool TooSmall(std::string_view t) {
  size_t i = !t.empty() && t[0] == '-';
  // pos counts digits without the point, whole counts those before it, and first is the index of
  // the first non-zero one.
  int64_t whole = 0, pos = 0, first = -1;
  bool frac = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '.') {
      frac = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (first < 0 && c != '0') first = pos;
    ++pos;
    if (!frac) ++whole;
  }
  int64_t e = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // The cap keeps a very long exponent from overflowing e, and leaves it large enough to decide
    // the sign of the sum below.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      e = std::min<int64_t>(e * 10 + (t[i] - '0'), 1'000'000'000);
    if (neg) e = -e;
  }
  // For "0.000001e-400" whole is 1 and first is 6, so the sum is 1 - 1 - 6 - 400 = -406: too
  // small. For "1e400" it is 400: too large.
  return whole - 1 - first + e < 0;
}

// T = float parses at 32-bit precision directly (one rounding, not two).
template <class T>
Result<T> ParseReal(std::string_view s) {
  std::string_view t = StripPlus(s);
  T v{};
  // Besides decimals this accepts "inf" and "nan". There is no 0x prefix: "0x10" stops after the 0
  // and fails as unfinished.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::invalid_argument || p != t.data() + t.size())
    return ParseError("ParseFloat", s, "invalid syntax");
  // from_chars uses one code for overflow and underflow and leaves v alone, so TooSmall has to
  // separate them. As a float, "1e-50" gives 0 and "1e50" is refused.
  if (ec == std::errc::result_out_of_range) {
    if (!TooSmall(t)) return ParseError("ParseFloat", s, "value out of range");
    // An underflowed negative keeps its sign as -0.0. t[0] exists because an empty text has
    // already failed as bad syntax.
    v = t[0] == '-' ? -T(0) : T(0);
  }
  return v;
}

// Matching is exact, so "tRUE" or a padded text is an error. Only GetBool uses these words;
// InterfaceToType reads a BOOL text as a number and refuses "true".
Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return ParseError("ParseBool", s, "invalid syntax");
}

// A client value as an integer: a number through `trunc`, a bool as 1/0, a
// text parsed; `other` for any other kind.
template <class Trunc>
Result<int64_t> ClientInt(const Value& v, Trunc trunc, const Sentinel& other) {
  // Only f64 counts as a number here, so an I64 or F32 value ends at the last line. An unsigned
  // result of SatU64 travels as int64_t bits, and the ULINT case casts it back.
  if (auto* d = v.If<double>()) return static_cast<int64_t>(trunc(*d));
  if (auto* b = v.If<bool>()) return int64_t{*b};
  if (auto* s = v.If<std::string>()) return ParseI64(*s);
  return other;
}

// A client value as a real: a number as it is, a bool as 1/0, a text parsed at
// 32- or 64-bit precision.
Result<double> ClientReal(const Value& v, bool f32) {
  if (auto* d = v.If<double>()) return *d;
  if (auto* b = v.If<bool>()) return *b ? 1.0 : 0.0;
  if (auto* s = v.If<std::string>()) {
    if (!f32) return ParseReal<double>(*s);
    // Parsing as float also applies the float range: "1e50" is refused although an f64 could hold
    // it. Widening back is exact, so a later ToF32 restores the same float.
    auto f = ParseReal<float>(*s);
    if (!f) return f.error();
    return static_cast<double>(*f);
  }
  return IncorrectParamValueType;
}

// The low-order bits of i at the width of a narrow integer type.
Value CutInt(int64_t typ, int64_t i) {
  switch (typ) {
    case SINT: return Value::I8(static_cast<int8_t>(i));
    case INT: return Value::I16(static_cast<int16_t>(i));
    case DINT: return Value::I32(static_cast<int32_t>(i));
    case UINT: return Value::U16(static_cast<uint16_t>(i));
    case UDINT: return Value::U32(static_cast<uint32_t>(i));
    default: return Value::U8(static_cast<uint8_t>(i));  // USINT, CHAR, BYTE
  }
}

}  // namespace

Decoder ConvertT::GetConverter(int64_t typ) const {
  // The bound covers only codes outside the table; an unfilled slot inside it gives nullptr too,
  // so callers need a single null check.
  if (typ < 0 || typ >= static_cast<int64_t>(kCodes)) return nullptr;
  return (Order == ByteOrder::BigEndian ? kDecodersBE : kDecodersLE)[static_cast<size_t>(typ)];
}

// Decode calls the pointer it looks up without a check, so each code named in these wrappers must
// keep its entry in MakeDecoders.
Value ConvertT::ByteToBool(std::span<const uint8_t> b) const { return Decode(BOOL, b); }
Value ConvertT::ByteToInt8(std::span<const uint8_t> b) const { return Decode(SINT, b); }
Value ConvertT::ByteToInt16(std::span<const uint8_t> b) const { return Decode(INT, b); }
Value ConvertT::ByteToInt32(std::span<const uint8_t> b) const { return Decode(DINT, b); }
Value ConvertT::ByteToInt64(std::span<const uint8_t> b) const { return Decode(LINT, b); }
Value ConvertT::ByteToUInt8(std::span<const uint8_t> b) const { return Decode(USINT, b); }
Value ConvertT::ByteToUInt16(std::span<const uint8_t> b) const { return Decode(UINT, b); }
Value ConvertT::ByteToUInt32(std::span<const uint8_t> b) const { return Decode(UDINT, b); }
Value ConvertT::ByteToUInt64(std::span<const uint8_t> b) const { return Decode(ULINT, b); }
Value ConvertT::ByteToByte(std::span<const uint8_t> b) const { return Decode(BYTE, b); }
Value ConvertT::ByteToFloat64(std::span<const uint8_t> b) const { return Decode(LREAL, b); }
Value ConvertT::ByteToFloat32(std::span<const uint8_t> b) const { return Decode(REAL, b); }
Value ConvertT::ByteToChar(std::span<const uint8_t> b) const { return Decode(CHAR, b); }
Value ConvertT::BytesToString(std::span<const uint8_t> b) const { return Decode(STRING, b); }
Value ConvertT::BytesToWString(std::span<const uint8_t> b) const { return Decode(WSTRING, b); }

Result<Bytes> ConvertT::ValToBinary(const Value& v) const {
  uint64_t bits;
  if (NumberBits(v, bits)) {
    Raw8 r = Int64ToBinSlice(static_cast<int64_t>(bits));
    return Bytes(r.begin(), r.end());
  }
  // Raw bytes are already in stored form, so Order is not applied to them.
  if (auto* r = v.If<Raw8>()) return Bytes(r->begin(), r->end());
  if (auto* s = v.If<std::string>()) return Bytes(s->begin(), s->end());
  if (auto* b = v.If<Bytes>()) return *b;
  return InvalidType;
}

Error ConvertT::ValToBinaryAs(const Value& v, std::span<uint8_t> out) const {
  uint64_t bits;
  if (NumberBits(v, bits)) {
    // Refused before any write, so a short buffer keeps its old bytes instead of receiving part of
    // a number.
    if (out.size() < 8) return UnknownConvert;
    if (Order == ByteOrder::BigEndian)
      StoreBE64(out.data(), bits);
    else
      StoreLE64(out.data(), bits);
    return {};
  }
  std::span<const uint8_t> src;
  if (auto* s = v.If<std::string>())
    src = {reinterpret_cast<const uint8_t*>(s->data()), s->size()};
  else if (auto* b = v.If<Bytes>())
    src = *b;
  else
    return UnknownConvert;
  // The caller's array is reused row after row: no byte of the last row may stay.
  std::fill_n(out.begin(), std::min<size_t>(out.size(), 8), uint8_t{0});
  // "ab" over eight stale bytes leaves 'a', 'b' and six zeros. In a longer out, bytes past the
  // eighth that src does not reach keep their old content.
  std::copy_n(src.begin(), std::min(src.size(), out.size()), out.begin());
  return {};
}

Result<Value> ConvertT::InterfaceToType(int64_t typ, const Value& val) const {
  switch (typ) {
    case STRING:
    case WSTRING:
    case SANY:
    case BANY:
      return val;
    case BOOL: {
      if (auto* d = val.If<double>()) return Value::Bool(*d != 0);  // NaN is true
      // A BOOL text is read at float precision: "0.0" is false, "+2" is true, and "1e-50" rounds
      // to 0 and is false.
      auto r = ClientReal(val, true);
      if (!r) return r.error();
      return Value::Bool(*r != 0);
    }
    case SINT:
    case INT:
    case DINT:
    case USINT:
    case UINT:
    case CHAR:
    case BYTE: {
      // Numbers saturate at int32 before the cut: for INT, 1e10 becomes 2147483647 and then -1,
      // while 70000.9 becomes 70000 and then 4464. Texts are parsed at 64 bits without saturating,
      // so "4294967297" as DINT gives 1.
      auto r = ClientInt(val, SatI32, IncorrectParamValueType);
      if (!r) return r.error();
      return CutInt(typ, *r);
    }
    case UDINT: {
      // The upper half of UDINT does not fit int32, so SatI32 would turn 4294967295.0 into
      // 2147483647.
      auto r = ClientInt(val, SatI64, IncorrectParamValueType);
      if (!r) return r.error();
      return CutInt(typ, *r);
    }
    case LINT: {
      auto r = ClientInt(val, SatI64, IncorrectValue);
      if (!r) return r.error();
      return Value::I64(*r);
    }
    case ULINT: {
      auto r = ClientInt(val, SatU64, IncorrectParamValueType);
      if (!r) return r.error();
      return Value::U64(static_cast<uint64_t>(*r));
    }
    case REAL: {
      // The one already typed number a numeric code accepts besides f64; LREAL refuses an F32.
      if (val.is(Kind::F32)) return val;
      auto r = ClientReal(val, true);
      if (!r) return r.error();
      return Value::F32(ToF32(*r));
    }
    case LREAL: {
      auto r = ClientReal(val, false);
      if (!r) return r.error();
      return Value::F64(*r);
    }
    default:
      return IncorrectParamValueType;
  }
}

Result<double> ConvertT::GetFloat(const Value& unk) {
  if (auto* s = unk.If<std::string>()) return ParseReal<double>(*s);
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>)
          return static_cast<double>(x);
        else
          return 0.0;
      },
      unk.storage());
}

Result<bool> ConvertT::GetBool(const Value& unk) {
  if (auto* s = unk.If<std::string>()) return ParseBool(*s);
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // bool is arithmetic too and compares as 0 or 1. Numbers and texts differ here: 2 is true,
        // but "2" is a ParseBool error.
        if constexpr (std::is_arithmetic_v<T>)
          return x != 0;  // NaN is true
        else
          return false;
      },
      unk.storage());
}

namespace {
// Uses lowest() because min() of a floating type is its smallest positive normal number, not its
// most negative one.
template <class T, Value (*Make)(T)>
Value Bound(bool max) {
  return Make(max ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest());
}

// CHAR has the bounds of the u8 that InterfaceToType makes for it, although its decoder returns
// text.
Value TypeBound(int64_t typ, bool max) {
  switch (typ) {
    case BOOL: return Value::Bool(max);
    case SINT: return Bound<int8_t, Value::I8>(max);
    case INT: return Bound<int16_t, Value::I16>(max);
    case DINT: return Bound<int32_t, Value::I32>(max);
    case LINT: return Bound<int64_t, Value::I64>(max);
    case USINT:
    case CHAR:
    case BYTE: return Bound<uint8_t, Value::U8>(max);
    case UINT: return Bound<uint16_t, Value::U16>(max);
    case UDINT: return Bound<uint32_t, Value::U32>(max);
    case ULINT: return Bound<uint64_t, Value::U64>(max);
    case REAL: return Bound<float, Value::F32>(max);
    case LREAL: return Bound<double, Value::F64>(max);
    default: return Value();
  }
}
}  // namespace

Value ConvertT::GetMaxFromType(int64_t typ) { return TypeBound(typ, true); }
Value ConvertT::GetMinFromType(int64_t typ) { return TypeBound(typ, false); }

uint64_t ConvertT::ByteSliceToUInt64(std::span<const uint8_t> b) const {
  return Order == ByteOrder::BigEndian ? LoadN<true>(b.data(), b.size()) : LoadN<false>(b.data(), b.size());
}

// Short input is filled with zeros, not sign-extended: big-endian {0xff} is 255, and it takes
// eight 0xff bytes to give -1.
int64_t ConvertT::ByteSliceToInt64(std::span<const uint8_t> b) const {
  return static_cast<int64_t>(ByteSliceToUInt64(b));
}

Raw8 ConvertT::Int64ToBinSlice(int64_t v) const {
  Raw8 r;
  if (Order == ByteOrder::BigEndian)
    StoreBE64(r.data(), static_cast<uint64_t>(v));
  else
    StoreLE64(r.data(), static_cast<uint64_t>(v));
  return r;
}

// Drops the zero padding that ValToBinaryAs leaves after a short text; a text with a zero byte of
// its own is cut there.
std::string ConvertT::ByteToString(std::span<const uint8_t> b) {
  auto end = std::find(b.begin(), b.end(), uint8_t{0});
  return std::string(b.begin(), end);
}

}  // namespace vel

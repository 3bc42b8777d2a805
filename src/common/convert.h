#pragma once
// Typed values to and from the 8 value bytes of a stored row, and loosely
// typed client values (JSON numbers as f64, bools, texts) to the exact value
// type of a series, named by an IEC 61131-3 type code.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "common/value.h"

namespace vel {

namespace karo {
// Value type codes of a series.
enum TypeCode : int64_t {
  BOOL = 0,
  SINT = 1,
  INT = 2,
  DINT = 3,
  LINT = 4,
  USINT = 5,
  UINT = 6,
  UDINT = 7,
  ULINT = 8,
  REAL = 9,
  LREAL = 10,
  TIME = 11,
  LTIME = 12,
  DATE = 13,
  LDATE = 14,
  TIME_OF_DAY = 15,
  LTIME_OF_DAY = 16,
  DATE_AND_TIME = 17,
  LDATE_AND_TIME = 18,
  STRING = 19,
  WSTRING = 20,
  CHAR = 21,
  WCHAR = 22,
  BYTE = 23,
  WORD = 24,
  DWORD = 25,
  LWORD = 26,
  SANY = 27,
  BANY = 28,
  TOD = TIME_OF_DAY,
  LTOD = LTIME_OF_DAY,
  DT = DATE_AND_TIME,
  LDT = LDATE_AND_TIME,
};

// The converter's own refusal of a value or type code. Not the table value
// errs::IncorrectParamValueType, which carries a code.
inline constexpr Sentinel IncorrectParamValueType{"incorrect value type"};
// InterfaceToType(LINT, ...) with a value of another kind.
inline constexpr Sentinel IncorrectValue{"incorrect value"};
// ValToBinary with a kind it cannot store.
inline constexpr Sentinel InvalidType{"invalid type"};
// ValToBinaryAs with a kind it does not take (a fault of the caller).
inline constexpr Sentinel UnknownConvert{"unknown convert"};
}  // namespace karo

// 0 and 1 are the values of a base's order setting.
enum class ByteOrder : uint8_t { BigEndian = 0, LittleEndian = 1 };

// A decoder of value bytes, bound to a byte order. It reads the first 8 bytes;
// given fewer, it treats the missing high-order bytes as zero and never reads
// past p + n. Safe from any thread.
using Decoder = Value (*)(const uint8_t* p, size_t n);

// A byte order and the conversions under it. No other state: copy it and use
// it from any number of threads.
class ConvertT {
 public:
  ByteOrder Order = ByteOrder::BigEndian;

  constexpr ConvertT() = default;
  explicit constexpr ConvertT(ByteOrder order) : Order(order) {}

  // Integers and bools as 8 bytes (signed sign-extended, unsigned
  // zero-extended, bool 1/0), floats as their f64 bits (an f32 widened), all in
  // Order; an 8-byte raw value copied; a text or byte list as its own bytes
  // (any length). Other kinds: karo::InvalidType.
  Result<Bytes> ValToBinary(const Value& v) const;

  // The row-append form of ValToBinary: zeroes the first 8 bytes of `out` (or
  // all of a shorter one), then writes a number, bool or float into the first
  // 8 bytes, or copies a text or byte list up to the shorter of the two
  // lengths. Returns karo::UnknownConvert without touching `out` for any other
  // kind (the raw 8-byte value included), or for a number when `out` holds
  // fewer than 8 bytes. Never allocates.
  Error ValToBinaryAs(const Value& v, std::span<uint8_t> out) const;

  // The decoder for a type code (see karo::TypeCode), or nullptr for the codes
  // without one (TIME...LDT, WCHAR, WORD...LWORD, SANY, BANY and codes outside
  // 0..28). Pick it once per read and apply it per row.
  Decoder GetConverter(int64_t typ) const;

  // The decoders themselves. Those that use the order read the bytes as one
  // unsigned 64-bit N in Order and take its low bits.
  Value ByteToBool(std::span<const uint8_t> b) const;     // N != 0
  Value ByteToInt8(std::span<const uint8_t> b) const;
  Value ByteToInt16(std::span<const uint8_t> b) const;
  Value ByteToInt32(std::span<const uint8_t> b) const;
  Value ByteToInt64(std::span<const uint8_t> b) const;
  Value ByteToUInt8(std::span<const uint8_t> b) const;
  Value ByteToUInt16(std::span<const uint8_t> b) const;
  Value ByteToUInt32(std::span<const uint8_t> b) const;
  Value ByteToUInt64(std::span<const uint8_t> b) const;
  Value ByteToByte(std::span<const uint8_t> b) const;     // u8
  Value ByteToFloat64(std::span<const uint8_t> b) const;  // f64 with bits N
  Value ByteToFloat32(std::span<const uint8_t> b) const;  // f64 with bits N, rounded to f32
  // A one-byte text: the low-order byte of N when the other bytes are all zero
  // (a CHAR stored as a number in either order), else the first byte (a CHAR
  // stored as text). The empty text for no bytes.
  Value ByteToChar(std::span<const uint8_t> b) const;
  // All the bytes as text (a WSTRING is not converted from 16-bit characters).
  Value BytesToString(std::span<const uint8_t> b) const;
  Value BytesToWString(std::span<const uint8_t> b) const;

  // A client value (f64, bool or text; an f32 too for REAL) as the value type
  // of code `typ`. Numbers are truncated toward zero, saturating at the bounds
  // of the intermediate integer, NaN giving 0, and then cut to the low bits of
  // the target width. Errors: a parse error for a bad text, karo::IncorrectValue
  // for LINT with another kind, karo::IncorrectParamValueType for every other
  // refusal. STRING, WSTRING, SANY and BANY return the value unchanged, even
  // the empty value.
  Result<Value> InterfaceToType(int64_t typ, const Value& val) const;

  // Any number, bool (1/0) or text (parsed) as f64; other kinds give 0 and no
  // error.
  static Result<double> GetFloat(const Value& unk);
  // Numbers are true when not 0 (NaN is true); texts "1 t T TRUE true True" and
  // "0 f F FALSE false False", any other text a "ParseBool" syntax error; other
  // kinds give false and no error.
  static Result<bool> GetBool(const Value& unk);

  // Bounds of a value type, as a value of that type; the empty value for types
  // without bounds.
  static Value GetMaxFromType(int64_t typ);
  static Value GetMinFromType(int64_t typ);

  // Up to 8 bytes in Order (missing high-order bytes zero).
  int64_t ByteSliceToInt64(std::span<const uint8_t> b) const;
  uint64_t ByteSliceToUInt64(std::span<const uint8_t> b) const;
  Raw8 Int64ToBinSlice(int64_t v) const;
  // The bytes before the first zero byte (all of them when there is none).
  static std::string ByteToString(std::span<const uint8_t> b);

 private:
  Value Decode(int64_t typ, std::span<const uint8_t> b) const { return GetConverter(typ)(b.data(), b.size()); }
};

inline ConvertT NewConvert(ByteOrder order) { return ConvertT(order); }

}  // namespace vel

#pragma once
// A continuation point: the series, block and row at which a read starts or
// stopped, and the row's time. Clients see it only as a short checksummed
// text and hand that text back to continue a read:
//
//   text  = crc + body, crc the CRC-16/X-25 of the body's bytes as exactly
//           four lower-case hex digits
//   body  = field(Id) + field(Offset) + field(Time) + hex(RowIndex)
//   field = two lower-case hex digits giving the length of hex(v), then hex(v)
//   hex   = signed lower-case hex without leading zeros ("-1", "0",
//           "-8000000000000000")
//
// {Id 1, Offset 1050, RowIndex 3, Time 1000} is "52f40110341a033e83".
// Points are plain values: no locking, copy freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"

namespace vel::engine {

struct RecordPointerT {
  int64_t Id = 0;        // series id
  int64_t Offset = 0;    // block offset of the row's block (a blob's first block)
  int64_t RowIndex = 0;  // row in that block (0 for a blob value)
  int64_t Time = 0;      // time of the row meant
  std::string cp;        // the text the point was decoded from; kept, not used

  // Longest text form: four 17-character values, three lengths, the crc.
  static constexpr size_t kMaxTextLen = 4 + 3 * (2 + 17) + 17;

  // The text form.
  std::string String() const;
  void AppendString(std::string& out) const;

  // Fills the point from a text form. Every fault (empty or short text, a
  // checksum that is not exactly the four lower-case digits of the body's
  // CRC, a length or value that is not a signed hex number in the int64
  // range, a length that is negative or runs past the text, a missing row
  // index) gives errs::DataIncorrectCP. `cp` keeps any non-empty text; the
  // four numbers change only on success, and after a failure the point is
  // not to be used. Total on all input: never reads past `text`.
  Error Decode(std::string_view text);

  // The text form between double quotes.
  std::string MarshalJSON() const;
  // `json` must be a JSON string: its content between the quotes, taken as
  // it is (a point's text needs no escapes, so an escaped one fails), is
  // decoded by Decode. Anything else gives errs::DataIncorrectCP.
  Error UnmarshalJSON(std::string_view json);

  friend bool operator==(const RecordPointerT& a, const RecordPointerT& b) {
    return a.Id == b.Id && a.Offset == b.Offset && a.RowIndex == b.RowIndex && a.Time == b.Time;
  }
};

// The text form of a point that may be absent: "" for none.
std::string String(const RecordPointerT* p);
// The point's own JSON writer: `""` (two quote characters) for none.
std::string MarshalJSON(const RecordPointerT* p);

// The length-prefixed field of the text form: "%02x" of the length of
// hex(v), then hex(v). 1050 gives "0341a", -1 gives "02-1".
std::string intToStringWithLen(int64_t v);

// A point inside a larger JSON value: its text as a JSON string, or null when
// absent (the point's own writer is not asked).
void WriteJson(JsonWriter& w, const std::optional<RecordPointerT>& p);

}  // namespace vel::engine

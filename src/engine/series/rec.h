#pragma once
// Rows as the reads hand them out, the read result with its continuation
// points, the web forms of both, their JSON, and the process-wide pool of
// record lists that keeps a page of rows free of allocation.
//
// Ownership of a record list: RecsPtr is a std::unique_ptr whose deleter
// gives the list back to the pool it came from (emptied, room kept), so every
// path that drops a result, errors included, returns its list. A read fills
// the list it took from NewRecs and moves it out in its RecWitchCP; the
// client interface that sends the result drops it (or calls FreeRecs) after
// sending. A list belongs to one holder at a time; lists themselves are not
// locked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/value.h"
#include "engine/series/record_pointer.h"

namespace vel::engine {

// The 4 quality bytes of a row.
using Quality = std::array<uint8_t, 4>;
// The quality bytes read as a big-endian unsigned 32-bit number: 0 0 0 192
// gives 192.
inline uint32_t QualityNumber(const Quality& q) {
  return uint32_t{q[0]} << 24 | uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3];
}

// A row as read. Value is the converter's output, the 8 raw value bytes as
// Kind::Raw8, or a blob's bytes as Kind::Bytes.
struct RecT {
  int64_t Time = 0;
  vel::Value Value;
  Quality Q{};
};
static_assert(sizeof(RecT) <= 56, "a page holds 10 000 of these");

// The JSON form of a row with a text value.
struct RecJsonT {
  int64_t Time = 0;
  std::string Value;
  uint32_t Q = 0;
};

// A row as the web client API sends it (its time split into the client's
// unit and a nanosecond remainder).
struct RecWebT {
  int64_t Time = 0;
  int32_t NsOfTime = 0;
  vel::Value Value;
  uint32_t Q = 0;
};

using RecList = std::vector<RecT>;

class RecsPool;
// Gives a list back to its pool; without a pool the list is deleted.
struct RecsReturn {
  RecsPool* pool = nullptr;
  void operator()(RecList* list) const noexcept;
};
using RecsPtr = std::unique_ptr<RecList, RecsReturn>;

// A bounded pool of record lists, safe for concurrent use. It keeps at most
// `maxLists` idle lists, each of room at most `maxRoom` records; a list given
// back beyond either bound is freed, so the pool holds at most
// maxLists * maxRoom records (64 * 20 480 * 56 bytes, about 73 MB, for the
// process pool) however many reads run. The pool must outlive every list
// taken from it.
class RecsPool {
 public:
  static constexpr size_t kMaxLists = 64;
  // A page of 10 000 rows that runs to the end of its block (up to 10 199
  // rows) grows a list reserved for 10 000 once, to 20 000; such a list is
  // still kept.
  static constexpr size_t kMaxRoom = 20480;

  explicit RecsPool(size_t maxLists = kMaxLists, size_t maxRoom = kMaxRoom);
  ~RecsPool();
  RecsPool(const RecsPool&) = delete;
  RecsPool& operator=(const RecsPool&) = delete;

  // An empty list with room for at least min(room, maxRoom) records: the
  // idle list of the smallest room that fits, else the roomiest idle one
  // (grown to fit), else a new one. Never null.
  RecsPtr New(size_t room);
  // Idle lists, for tests and statistics.
  size_t Idle() const;

 private:
  friend struct RecsReturn;
  void Give(RecList* list) noexcept;

  mutable std::mutex mu_;
  std::vector<RecList*> idle_;  // room for maxLists_, reserved up front
  const size_t maxLists_;
  const size_t maxRoom_;
};

// The process-wide pool. Never destroyed, so lists may be given back at any
// time, also during exit.
RecsPool& ProcessRecsPool();
// A list from the process pool (see RecsPool::New).
RecsPtr NewRecs(size_t room);
// Gives the list back to its pool now; no list does nothing. Dropping a
// RecsPtr has the same effect.
void FreeRecs(RecsPtr list);

// A read result: rows in ascending time, where they start, where the read
// stopped, and whether it stopped at its limit (continue from EndCP).
// RecWitchCP reads "records with continuation points".
struct RecWitchCP {
  RecsPtr Recs;  // may be null: no list
  std::optional<RecordPointerT> StartCP;
  std::optional<RecordPointerT> EndCP;
  bool HasContinuation = false;
};

// The web API's form of a read result; it fills it from a RecWitchCP.
struct RecWitchWebCP {
  std::vector<RecWebT> Recs;
  std::optional<RecordPointerT> StartCP;
  std::optional<RecordPointerT> EndCP;
  bool HasContinuation = false;
};

// The record's own JSON writer, byte for byte:
//   text value   {"Time":T,"Value":"escaped text","Q":N}  (the general
//                writer's compact form and escapes)
//   other value  {"Time":T,"Value":V,"Q": N}  (one blank after "Q":)
// where N is QualityNumber(Q) and V the value's default text form: integers,
// true/false, floats shortest (float32 at its own precision) with a two-digit
// exponent outside 1e-4 <= |x| < 1e6, byte lists and the raw 8 bytes as
// [d,d,...], non-finite floats as the words NaN, +Inf and -Inf (so such a
// row is not valid JSON: the form is fixed, and clients of it expect the
// words). The empty value is written as null; maps and lists (which no
// decoder gives) take the general writer's form. Never fails.
void AppendJson(std::string& out, const RecT& r);
std::string MarshalJSON(const RecT& r);

// Through the general writer, keys equal to the field names in declared
// order. A RecT inside another value keeps exactly the bytes of its own
// writer. A read result shows an absent list or point as null.
void WriteJson(JsonWriter& w, const RecT& r);
void WriteJson(JsonWriter& w, const RecJsonT& r);
void WriteJson(JsonWriter& w, const RecWitchCP& r);
std::string MarshalJSON(const RecWitchCP& r);
// The web forms write their values with the general writer's WriteValue, so
// a non-finite float sets w.error() (the caller's reply then fails as any
// unencodable reply does), except byte values: a value no decoder turned
// into a typed value (the 8 raw bytes of a row, the bytes of a blob) is an
// array of its bytes in decimal, [0,0,0,0,0,0,0,42], as in the row's own
// writer above. Recs is always an array.
void WriteJson(JsonWriter& w, const RecWebT& r);
void WriteJson(JsonWriter& w, const RecWitchWebCP& r);
// One RecWebT from its parts, for writers that split the time themselves.
void WriteWebRow(JsonWriter& w, int64_t time, int32_t nsOfTime, const vel::Value& v, uint32_t q);

}  // namespace vel::engine

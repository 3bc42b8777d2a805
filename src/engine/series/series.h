#pragma once
// One series of a base: its record, the class its value type gives it, the
// reserved ids, and the two forms a record travels in: its JSON form for
// clients and its stored MessagePack form, the value of the system-series
// row whose time is the series id. The stored form is a map of 9 entries in
// this order, byte for byte:
//
//   "Name"          str
//   "Type"          integer, shortest form
//   "Id"            0xd3 and 8 bytes
//   "Comment"       str
//   "ViewTimeMod"   integer, shortest form
//   "TransitValues" nil (absent) or a map of str to str
//   "Looping"       map of 3: "Type" 0xcc and 1 byte, "Lt" str,
//                   "LifeTime" 0xd3 and 8 bytes (ns)
//   "Class"         0xcc and 1 byte
//   "System"        bool
//
// A reader matches keys exactly, skips unknown ones and takes every integer
// width.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/config.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/value.h"
#include "engine/blocks/block_index.h"
#include "engine/file/block_layout.h"

namespace vel::engine {

// Ids from SeriesInfoId up to EndReservedId are reserved for the system.
inline constexpr int64_t UserInfoId = SeriesInfoId + 1;
inline constexpr int64_t EndReservedId = SeriesInfoId + 8;

inline constexpr bool IsReservedId(int64_t id) { return id <= EndReservedId; }

// Row writes and deletions that clients ask for go through this: the series
// table alone writes the system series. SeriesInvalidId for a reserved id.
Error CheckClientSeriesId(int64_t id);

// The class of a value type code: blob for STRING, WSTRING and BANY, rows
// for the other accepted codes. IncorrectNewSeriesType for LTIME (12) and
// for codes outside 0..28.
Result<uint8_t> ValidSeriesType(int64_t type);

// Free key-value pairs kept with a stored record; written in key order.
using TransitMap = std::map<std::string, std::string, std::less<>>;

// The value of key among a record's transit values;
// IncorrectSeriesTransitValueKey when absent.
Result<std::string> TransitValue(const std::optional<TransitMap>& values, std::string_view key);

// One change of a record's transit values: set key to value, remove key
// (absent: nothing changes), replace them all with `all`, or clear them
// (the record is left without transit values).
struct TransitChange {
  enum class Op : uint8_t { Set, Remove, Replace, Clear };
  Op op = Op::Set;
  std::string_view key;
  std::string_view value;
  TransitMap all;

  static TransitChange Set(std::string_view k, std::string_view v) { return {Op::Set, k, v, {}}; }
  static TransitChange Remove(std::string_view k) { return {Op::Remove, k, {}, {}}; }
  static TransitChange Replace(TransitMap m) { return {Op::Replace, {}, {}, std::move(m)}; }
  static TransitChange Clear() { return {Op::Clear, {}, {}, {}}; }
};

// A plain value: copy freely. The series table hands out its registered
// records as shared immutable objects (see MapSeries).
class SeriesT {
 public:
  std::string Name;
  int64_t Type = 0;  // value type code
  int64_t Id = 0;
  std::string Comment;
  int64_t ViewTimeMod = 0;  // 0: row times are ns since 1970, clients use ms
  std::optional<TransitMap> TransitValues;
  LoopingT Looping;  // retention: how long the rows are kept
  uint8_t Class = ClassRows;
  bool System = false;
  bool deleted = false;  // only from a ".srd" record

  bool operator==(const SeriesT&) const = default;

  // Appends the stored form. An error only for texts or maps too long for
  // the format (beyond 2^32 - 1), leaving `out` partly written.
  Error encode(std::string& out) const;
  // Fills every stored field from a stored form (absent keys and nil give
  // zero values; `deleted` is cleared). A "msgpack: ..." error for bytes
  // that are not one map, a known key of the wrong kind, or an integer out
  // of its field's range; the record is then not to be used.
  Error decode(std::span<const uint8_t> in);

  // {"name","type","id","comment","view_time_mod","looping":{"type","lt"},
  // "class"} with the id as decimal text. Invalid UTF-8 in texts becomes
  // U+FFFD, so any record can be written.
  std::string MarshalJSON() const;
  // Reads the JSON form: absent keys and null give zero values; "id" must be
  // a text ("" gives 0) holding a signed decimal; numbers must be whole and
  // fit their fields. Sets Name, Type, Id, Comment, ViewTimeMod, Looping
  // (lifetime 0) and Class; transit values, System and the deleted flag stay
  // as they are. Errors are "json: ..." or "parsing ..." texts; on an error
  // nothing changes.
  Error UnmarshalJSON(std::string_view json);
  // The same from an already parsed JSON value.
  Error UnmarshalJSONValue(const Value& v);
};

// The JSON form inside a larger value.
void WriteJson(JsonWriter& w, const SeriesT& s);

// The fixed record of the system series; never stored.
SeriesT SystemSeries();

}  // namespace vel::engine

#pragma once
// Field tables of stored record types, and the document handle that lets the
// store take either such a record or a plain map.
//
// A record type lists its fields in declaration order:
//
//   struct TaskT {
//     int64_t ID = 0;
//     std::string Name;
//     static std::span<const FieldInfo> Fields() {
//       static constexpr FieldInfo f[] = {Field<&TaskT::ID>("ID", "id"),
//                                         Field<&TaskT::Name>("Name", "name")};
//       return f;
//     }
//   };
//
// Each field has its own name (matched by the primary-key lookup of inserts),
// its "db" key (MessagePack names and field maps; "-" = not stored) and its
// JSON key (equal to the db key unless given; "-" = not written as JSON).
// The same table gives the record's JSON writer (WriteFields) and its map
// reader (ReadFields).

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/value.h"

namespace vel::store {

// How ReadFields takes a map's values.
struct ReadRules {
  // Names the record in errors: "<what>: field "<key>": cannot decode <kind>
  // as <type>".
  std::string_view what;
  // A key absent as written matches the first key equal to it without
  // regard to ASCII case.
  bool foldKeys = false;
  // Integers take any number by its whole part (a document stored as JSON
  // holds doubles); otherwise integer kinds only.
  bool wholeNumbers = false;
  // Texts take byte lists too.
  bool bytesAsText = false;
};

struct FieldInfo {
  std::string_view name;
  std::string_view db;
  std::string_view json;
  // The field of the record at `record` (of the table's own type) as a Value.
  Value (*get)(const void* record);
  // Reads v (not null) into the field; key names it in the error. Null: the
  // field is not read from maps.
  Error (*set)(void* record, const Value& v, std::string_view key, const ReadRules& rules) = nullptr;
  // Writes the field's JSON value; null: the value of get.
  void (*write)(JsonWriter& w, const void* record) = nullptr;
};

inline constexpr std::string_view kSkip = "-";

template <class R>
concept Record = requires {
  { R::Fields() } -> std::convertible_to<std::span<const FieldInfo>>;
};

class DocRef;
// The record-to-map encoder: a map under the db keys ("-" fields left out).
// A map document comes back as a copy.
ValueMap RecordToMap(const DocRef& d);

// Field values by type. Integers keep their width; nested records become maps
// under their db keys.
inline Value ToValue(const Value& v) { return v; }
inline Value ToValue(bool v) { return Value::Bool(v); }
inline Value ToValue(int8_t v) { return Value::I8(v); }
inline Value ToValue(int16_t v) { return Value::I16(v); }
inline Value ToValue(int32_t v) { return Value::I32(v); }
inline Value ToValue(int64_t v) { return Value::I64(v); }
inline Value ToValue(uint8_t v) { return Value::U8(v); }
inline Value ToValue(uint16_t v) { return Value::U16(v); }
inline Value ToValue(uint32_t v) { return Value::U32(v); }
inline Value ToValue(uint64_t v) { return Value::U64(v); }
inline Value ToValue(float v) { return Value::F32(v); }
inline Value ToValue(double v) { return Value::F64(v); }
inline Value ToValue(const std::string& v) { return Value::Str(v); }
inline Value ToValue(const Bytes& v) { return Value::Blob(v); }
inline Value ToValue(const Raw8& v) { return Value::Raw(v); }
inline Value ToValue(const ValueMap& v) { return Value::Map(v); }
inline Value ToValue(const ValueList& v) { return Value::List(v); }
template <Record R>
Value ToValue(const R& r);
template <class T>
Value ToValue(const std::vector<T>& v) {
  ValueList out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(ToValue(x));
  return Value::List(std::move(out));
}

// The value under key (see ReadRules::foldKeys); null and a missing key give
// nullptr.
const Value* FindField(const ValueMap& m, std::string_view key, bool foldKeys);
// The whole part (cut toward zero) of a number of any kind; nullopt for
// another kind, a non-finite value or one outside int64.
std::optional<int64_t> WholeNumber(const Value& v);
// The error of a field whose value is of another kind than `want`.
Error FieldKindError(std::string_view what, std::string_view key, const Value& v, std::string_view want);

// The record's JSON object: fields in table order, "-" JSON keys left out.
void WriteFields(JsonWriter& w, std::span<const FieldInfo> fields, const void* record);
template <Record R>
void WriteRecord(JsonWriter& w, const R& r) {
  WriteFields(w, R::Fields(), &r);
}
// A JSON key of a record kept in a part of its form, written as `as` when
// that is not empty.
struct KeyAs {
  std::string_view key;
  std::string_view as = {};
};
// WriteFields of the fields `keys` names only, still in table order (an
// event that carries part of a record keeps the record's key order).
void WriteFields(JsonWriter& w, std::span<const FieldInfo> fields, const void* record, std::span<const KeyAs> keys);
template <Record R>
void WriteRecord(JsonWriter& w, const R& r, std::span<const KeyAs> keys) {
  WriteFields(w, R::Fields(), &r, keys);
}
// Reads the readable fields of m (under their db keys) into the record, in
// table order: a missing or null field leaves its member as it is; the
// first of another kind fails with FieldKindError.
Error ReadFields(const ValueMap& m, std::span<const FieldInfo> fields, void* record, const ReadRules& rules);
template <Record R>
Error ReadRecord(const ValueMap& m, R& r, const ReadRules& rules) {
  return ReadFields(m, R::Fields(), &r, rules);
}

// Field readers by type; the kind a value must have is named in the error.
Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, bool& out);
Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, int64_t& out);
Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, uint64_t& out);
Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, std::string& out);
Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, ValueMap& out);
template <Record R>
Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, R& out) {
  const ValueMap* m = v.IfMap();
  if (!m) return FieldKindError(rules.what, key, v, "map");
  return ReadRecord(*m, out, rules);
}

namespace record_detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};
template <class T>
struct IsRecordList : std::false_type {};
template <Record R>
struct IsRecordList<std::vector<R>> : std::true_type {};
}  // namespace record_detail

// The table entry of member M; json defaults to db. Members of the types
// FromValue takes are read; nested records (and lists of them) are written
// in their own tables' order.
template <auto M>
constexpr FieldInfo Field(std::string_view name, std::string_view db, std::string_view json = {}) {
  using C = typename record_detail::MemberOf<decltype(M)>::Class;
  using T = typename record_detail::MemberOf<decltype(M)>::Type;
  FieldInfo f{name, db, json.empty() ? db : json,
              [](const void* r) -> Value { return ToValue(static_cast<const C*>(r)->*M); }};
  if constexpr (requires(const Value& v, const ReadRules& rules, T& out) { FromValue(v, std::string_view(), rules, out); }) {
    f.set = [](void* r, const Value& v, std::string_view key, const ReadRules& rules) -> Error {
      return FromValue(v, key, rules, static_cast<C*>(r)->*M);
    };
  }
  if constexpr (Record<T>) {
    f.write = [](JsonWriter& w, const void* r) { WriteRecord(w, static_cast<const C*>(r)->*M); };
  } else if constexpr (record_detail::IsRecordList<T>::value) {
    f.write = [](JsonWriter& w, const void* r) {
      w.BeginArray();
      for (const auto& x : static_cast<const C*>(r)->*M) WriteRecord(w, x);
      w.EndArray();
    };
  }
  return f;
}

// A document to store: a map or a record, borrowed for the call. The referent
// must outlive the handle.
class DocRef {
 public:
  DocRef(const ValueMap& m) : map_(&m) {}  // NOLINT: implicit by design
  template <Record R>
  DocRef(const R& r) : fields_(R::Fields()), rec_(&r) {}  // NOLINT
  DocRef(std::span<const FieldInfo> fields, const void* record) : fields_(fields), rec_(record) {}

  // The map, or nullptr for a record.
  const ValueMap* map() const { return map_; }
  std::span<const FieldInfo> fields() const { return fields_; }
  const void* record() const { return rec_; }

 private:
  const ValueMap* map_ = nullptr;
  std::span<const FieldInfo> fields_;
  const void* rec_ = nullptr;
};

template <Record R>
Value ToValue(const R& r) {
  return Value::Map(RecordToMap(DocRef(r)));
}

// The primary-key value of a document: for a map the value under pk; for a
// record the first field (declaration order, "-" fields skipped) whose own
// name or db key equals pk. Error "key field not found".
Result<Value> KeyValue(const DocRef& d, std::string_view pk);

// The text form of a key value: texts unchanged, integers in decimal (uint64
// unsigned), integral floats as integers ("7"), other finite floats in their
// shortest form, bools as true/false. Null, non-finite floats, byte lists,
// maps and lists have no key form: "invalid document key: <kind>".
Result<std::string> KeyText(const Value& v);

}  // namespace vel::store

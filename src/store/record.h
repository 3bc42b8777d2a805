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

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/value.h"

namespace vel::store {

struct FieldInfo {
  std::string_view name;
  std::string_view db;
  std::string_view json;
  // The field of the record at `record` (of the table's own type) as a Value.
  Value (*get)(const void* record);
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

namespace record_detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
};
}  // namespace record_detail

// The table entry of member M; json defaults to db.
template <auto M>
constexpr FieldInfo Field(std::string_view name, std::string_view db, std::string_view json = {}) {
  using C = typename record_detail::MemberOf<decltype(M)>::Class;
  return FieldInfo{name, db, json.empty() ? db : json,
                   [](const void* r) -> Value { return ToValue(static_cast<const C*>(r)->*M); }};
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

#pragma once
// The typed value that travels between the converter, the packet buffer, the
// JSON reader and writer, the store and the engine. Every integer width, both
// float widths, text, byte lists, the fixed 8-byte raw value, maps and lists
// stay distinct kinds: comparisons, tags and JSON forms depend on the kind.
// Construction is explicit (Value::I64(5)); a bare integer never picks a width.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vel {

class Value;
using Bytes = std::vector<uint8_t>;
using Raw8 = std::array<uint8_t, 8>;
// Ordered by key bytes: the order in which maps are written as JSON.
using ValueMap = std::map<std::string, Value, std::less<>>;
using ValueList = std::vector<Value>;

// A heap box with value semantics (deep copy), keeping Value small.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

enum class Kind : uint8_t {
  None, Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Text, Bytes, Raw8, Map, List
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                               uint16_t, uint32_t, uint64_t, float, double, std::string, Bytes,
                               Raw8, Box<ValueMap>, Box<ValueList>>;

  Value() = default;  // the empty value

  static Value Bool(bool v) { return Value(Storage(std::in_place_index<1>, v)); }
  static Value I8(int8_t v) { return Value(Storage(std::in_place_index<2>, v)); }
  static Value I16(int16_t v) { return Value(Storage(std::in_place_index<3>, v)); }
  static Value I32(int32_t v) { return Value(Storage(std::in_place_index<4>, v)); }
  static Value I64(int64_t v) { return Value(Storage(std::in_place_index<5>, v)); }
  static Value U8(uint8_t v) { return Value(Storage(std::in_place_index<6>, v)); }
  static Value U16(uint16_t v) { return Value(Storage(std::in_place_index<7>, v)); }
  static Value U32(uint32_t v) { return Value(Storage(std::in_place_index<8>, v)); }
  static Value U64(uint64_t v) { return Value(Storage(std::in_place_index<9>, v)); }
  static Value F32(float v) { return Value(Storage(std::in_place_index<10>, v)); }
  static Value F64(double v) { return Value(Storage(std::in_place_index<11>, v)); }
  static Value Str(std::string v) { return Value(Storage(std::in_place_index<12>, std::move(v))); }
  static Value Blob(Bytes v) { return Value(Storage(std::in_place_index<13>, std::move(v))); }
  static Value Raw(const Raw8& v) { return Value(Storage(std::in_place_index<14>, v)); }
  static Value Map(ValueMap v = {}) {
    return Value(Storage(std::in_place_index<15>, Box<ValueMap>(std::move(v))));
  }
  static Value List(ValueList v = {}) {
    return Value(Storage(std::in_place_index<16>, Box<ValueList>(std::move(v))));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }
  bool empty() const { return kind() == Kind::None; }
  bool IsInteger() const { return kind() >= Kind::I8 && kind() <= Kind::U64; }
  bool IsFloat() const { return kind() == Kind::F32 || kind() == Kind::F64; }
  bool IsNumber() const { return IsInteger() || IsFloat(); }

  // Pointer to the alternative of type T, or nullptr (T one of the storage
  // types other than the boxes; use map()/list() for those).
  template <class T>
  const T* If() const { return std::get_if<T>(&v_); }
  template <class T>
  T* If() { return std::get_if<T>(&v_); }

  // Map and list access; nullptr when the value is of another kind.
  const ValueMap* IfMap() const;
  ValueMap* IfMap();
  const ValueList* IfList() const;
  ValueList* IfList();

  const Storage& storage() const { return v_; }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  explicit Value(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

// Name of a kind, for diagnostics ("i64", "text", ...).
const char* KindName(Kind k);

}  // namespace vel

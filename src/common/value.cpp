/*
 * Reaches the boxed map or list inside a value and names the kinds for diagnostics.
 */
#include "common/value.h"

namespace vel {

static_assert(sizeof(Value) <= 40, "rows as read hold many values: keep Value small");

const ValueMap* Value::IfMap() const {
  auto* b = std::get_if<Box<ValueMap>>(&v_);
  // Points into the value's own box, so it must not be used after the value is reassigned or
  // destroyed.
  return b ? &**b : nullptr;
}
ValueMap* Value::IfMap() {
  auto* b = std::get_if<Box<ValueMap>>(&v_);
  return b ? &**b : nullptr;
}
const ValueList* Value::IfList() const {
  auto* b = std::get_if<Box<ValueList>>(&v_);
  return b ? &**b : nullptr;
}
ValueList* Value::IfList() {
  auto* b = std::get_if<Box<ValueList>>(&v_);
  return b ? &**b : nullptr;
}

const char* KindName(Kind k) {
  static const char* const names[] = {"none", "bool", "i8",  "i16",   "i32",  "i64", "u8",  "u16", "u32",
                                      "u64",  "f32",  "f64", "text", "bytes", "raw8", "map", "list"};
  // The names are indexed by kind and must keep the order of Kind; a number past the end gives
  // "?".
  auto i = static_cast<size_t>(k);
  return i < sizeof names / sizeof names[0] ? names[i] : "?";
}

}  // namespace vel

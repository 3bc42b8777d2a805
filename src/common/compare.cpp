/*
 * Tells whether one typed value equals, precedes or follows another. The three public predicates
 * share one helper, which first requires equal kinds, then picks the C++ type for that kind and
 * applies the operator to both payloads. Nothing is converted between kinds, so a mismatch ends
 * before a payload is read.
 */
#include "common/compare.h"

#include <variant>

namespace vel {
namespace {

enum class Op { Eq, Lt, Gt };

template <class T>
bool Apply(const Value& a, const Value& b, Op op) {
  // Dereferenced unchecked: get_if gives null when the variant holds another type, so T must be
  // the type Compare picked for the shared kind.
  const T x = *std::get_if<T>(&a.storage());
  const T y = *std::get_if<T>(&b.storage());
  switch (op) {
    case Op::Eq: return x == y;
    case Op::Lt: return x < y;
    case Op::Gt: return x > y;
  }
  return false;
}

// One switch on the shared kind, not a visit over both operands.
bool Compare(const Value& a, const Value& b, Op op) {
  const Kind k = a.kind();
  if (k != b.kind()) return false;
  switch (k) {
    case Kind::Bool: return Apply<bool>(a, b, op);
    case Kind::I8: return Apply<int8_t>(a, b, op);
    case Kind::I16: return Apply<int16_t>(a, b, op);
    case Kind::I32: return Apply<int32_t>(a, b, op);
    case Kind::I64: return Apply<int64_t>(a, b, op);
    case Kind::U8: return Apply<uint8_t>(a, b, op);
    case Kind::U16: return Apply<uint16_t>(a, b, op);
    case Kind::U32: return Apply<uint32_t>(a, b, op);
    case Kind::U64: return Apply<uint64_t>(a, b, op);
    case Kind::F32: return Apply<float>(a, b, op);
    case Kind::F64: return Apply<double>(a, b, op);
    default: return false;
  }
}

}  // namespace

bool Equal(const Value& a, const Value& b) { return Compare(a, b, Op::Eq); }
bool Less(const Value& a, const Value& b) { return Compare(a, b, Op::Lt); }
bool More(const Value& a, const Value& b) { return Compare(a, b, Op::Gt); }

}  // namespace vel

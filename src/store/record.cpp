/*
 * Moves data between typed records, maps, JSON and document keys, driven by the FieldInfo table of
 * the record type. RecordToMap and WriteFields go out through a field's get or write function;
 * ReadFields comes back through FindField and the field's set, which ends in a FromValue overload
 * or, for a nested record, in ReadFields again. KeyValue picks the key out of a document, and
 * KeyText turns such a value into text. The functions share no state.
 */
#include "store/record.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "common/text_form.h"

namespace vel::store {

ValueMap RecordToMap(const DocRef& d) {
  if (d.map()) return *d.map();
  ValueMap out;
  for (const FieldInfo& f : d.fields()) {
    if (f.db == kSkip) continue;
    // A nested record arrives here already as a map, because its ToValue calls RecordToMap again.
    // If two fields share a db key, the later one's value stays.
    out.insert_or_assign(std::string(f.db), f.get(d.record()));
  }
  return out;
}

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

template <class T>
Error IntFromValue(const Value& v, std::string_view key, const ReadRules& rules, T& out) {
  std::optional<T> n;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // Bool counts as integral in C++ and std::in_range does not accept it, so it is shut out
        // by name. in_range compares by value: -1 fails for uint64 instead of wrapping to
        // 18446744073709551615.
        if constexpr (std::is_integral_v<X> && !std::is_same_v<X, bool>) {
          if (std::in_range<T>(x)) n = static_cast<T>(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          if (!rules.wholeNumbers) return;
          if (std::optional<int64_t> w = WholeNumber(v); w && std::in_range<T>(*w)) n = static_cast<T>(*w);
        }
      },
      v.storage());
  // n is empty for a wrong kind and for a number out of range alike; out is left untouched in both
  // cases.
  if (!n) return FieldKindError(rules.what, key, v, std::is_signed_v<T> ? "int64" : "uint64");
  out = *n;
  return {};
}

}  // namespace

const Value* FindField(const ValueMap& m, std::string_view key, bool foldKeys) {
  auto it = m.find(key);
  // Folding starts only when the exact key is missing. A key present with null therefore gives
  // nullptr even if another spelling of it holds a value.
  if (it == m.end() && foldKeys) {
    for (auto i = m.begin(); i != m.end(); ++i)
      if (SameFolded(i->first, key)) {
        it = i;
        break;
      }
  }
  return it == m.end() || it->second.empty() ? nullptr : &it->second;
}

std::optional<int64_t> WholeNumber(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<T>) {
          if (!std::in_range<int64_t>(x)) return std::nullopt;
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          const double t = std::trunc(static_cast<double>(x));
          // The upper bound shuts out 2^63 itself: INT64_MAX has no exact double, and the nearest
          // one is 2^63. The lower bound -2^63 is exact and allowed. Casting a double outside this
          // range would be undefined behaviour, so the test must come before the cast.
          if (!std::isfinite(t) || t < -0x1p63 || t >= 0x1p63) return std::nullopt;
          return static_cast<int64_t>(t);
        } else {
          return std::nullopt;
        }
      },
      v.storage());
}

Error FieldKindError(std::string_view what, std::string_view key, const Value& v, std::string_view want) {
  std::string t(what);
  t.append(": field \"").append(key).append("\": cannot decode ").append(KindName(v.kind())).append(" as ").append(want);
  return Error::Text(std::move(t));
}

Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, bool& out) {
  const bool* b = v.If<bool>();
  if (!b) return FieldKindError(rules.what, key, v, "bool");
  out = *b;
  return {};
}

Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, int64_t& out) {
  return IntFromValue(v, key, rules, out);
}

Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, uint64_t& out) {
  return IntFromValue(v, key, rules, out);
}

Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, std::string& out) {
  if (const std::string* s = v.If<std::string>()) {
    out = *s;
  } else if (const Bytes* b = v.If<Bytes>(); b && rules.bytesAsText) {
    out.assign(b->begin(), b->end());
  } else {
    return FieldKindError(rules.what, key, v, "text");
  }
  return {};
}

Error FromValue(const Value& v, std::string_view key, const ReadRules& rules, ValueMap& out) {
  const ValueMap* m = v.IfMap();
  if (!m) return FieldKindError(rules.what, key, v, "map");
  out = *m;
  return {};
}

namespace {

void WriteField(JsonWriter& w, const FieldInfo& f, std::string_view key, const void* record) {
  w.Key(key);
  // Nested records and lists of them bring their own writer. Through get they would become maps
  // under their db keys, and their table order and separate JSON keys would be lost.
  if (f.write) f.write(w, record);
  else w.WriteValue(f.get(record));
}

}  // namespace

void WriteFields(JsonWriter& w, std::span<const FieldInfo> fields, const void* record) {
  w.BeginObject();
  for (const FieldInfo& f : fields)
    if (f.json != kSkip) WriteField(w, f, f.json, record);
  w.EndObject();
}

void WriteFields(JsonWriter& w, std::span<const FieldInfo> fields, const void* record, std::span<const KeyAs> keys) {
  w.BeginObject();
  for (const FieldInfo& f : fields) {
    if (f.json == kSkip) continue;
    // The loop goes on after a match, so a field named twice is written twice: {"id"} and {"id",
    // "ref"} give both "id" and "ref". An entry that matches no field is ignored.
    for (const KeyAs& k : keys)
      if (k.key == f.json) WriteField(w, f, k.as.empty() ? f.json : k.as, record);
  }
  w.EndObject();
}

Error ReadFields(const ValueMap& m, std::span<const FieldInfo> fields, void* record, const ReadRules& rules) {
  for (const FieldInfo& f : fields) {
    if (!f.set || f.db == kSkip) continue;
    // Fields read before a failing one keep their new values, so after an error the record may be
    // partly filled.
    if (const Value* v = FindField(m, f.db, rules.foldKeys))
      if (Error e = f.set(record, *v, f.db, rules)) return e;
  }
  return {};
}

Result<Value> KeyValue(const DocRef& d, std::string_view pk) {
  if (const ValueMap* m = d.map()) {
    auto it = m->find(pk);
    if (it == m->end()) return Error::Text("key field not found");
    return it->second;
  }
  for (const FieldInfo& f : d.fields()) {
    if (f.db == kSkip) continue;
    if (f.name == pk || f.db == pk) return f.get(d.record());
  }
  return Error::Text("key field not found");
}

namespace {

template <class F>
Result<std::string> FloatKey(F v) {
  if (!std::isfinite(v)) return Error::Text("invalid document key: non-finite number");
  std::string out;
  if (v == std::trunc(v)) {
    // Integral: the digits a typed integer key would have ("7", never "7e+00").
    char buf[400];
    // Fixed notation of the largest double takes 309 digits, which fits buf with its sign, so r.ec
    // needs no check.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.assign(buf, r.ptr);
    // Negative zero prints as "-0"; without this line two equal numbers would give two different
    // keys.
    if (out == "-0") out = "0";
  } else {
    // Widening a float to double keeps its value but not its shortest text: 0.1f would read
    // 0.10000000149011612. The flag tells AppendFloatText which type the value came from.
    AppendFloatText(out, static_cast<double>(v), std::is_same_v<F, float>);
  }
  return out;
}

}  // namespace

Result<std::string> KeyText(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Kind::Text:
      return *v.If<std::string>();
    case Kind::Bool:
      return std::string(*v.If<bool>() ? "true" : "false");
    case Kind::I8: AppendInt(out, *v.If<int8_t>()); return out;
    case Kind::I16: AppendInt(out, *v.If<int16_t>()); return out;
    case Kind::I32: AppendInt(out, *v.If<int32_t>()); return out;
    case Kind::I64: AppendInt(out, *v.If<int64_t>()); return out;
    case Kind::U8: AppendUint(out, *v.If<uint8_t>()); return out;
    case Kind::U16: AppendUint(out, *v.If<uint16_t>()); return out;
    case Kind::U32: AppendUint(out, *v.If<uint32_t>()); return out;
    case Kind::U64: AppendUint(out, *v.If<uint64_t>()); return out;
    case Kind::F32: return FloatKey(*v.If<float>());
    case Kind::F64: return FloatKey(*v.If<double>());
    default:
      return Error::Text(std::string("invalid document key: ") + KindName(v.kind()));
  }
}

}  // namespace vel::store

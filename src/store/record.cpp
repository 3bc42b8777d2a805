#include "store/record.h"

#include <charconv>
#include <cmath>

#include "common/text_form.h"

namespace vel::store {

ValueMap RecordToMap(const DocRef& d) {
  if (d.map()) return *d.map();
  ValueMap out;
  for (const FieldInfo& f : d.fields()) {
    if (f.db == kSkip) continue;
    out.insert_or_assign(std::string(f.db), f.get(d.record()));
  }
  return out;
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
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.assign(buf, r.ptr);
    if (out == "-0") out = "0";
  } else {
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

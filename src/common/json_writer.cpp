/*
 * Builds JSON text in one string, appending as the calls arrive. Values and opening brackets first
 * go through BeforeValue, which uses the byte on top of stack_ to place the comma and line break;
 * Key does the same for an object's member and sets afterKey_, so the value after it adds no
 * separator. A misplaced call or a non-finite number records an error, and the first one stays
 * until Take or Clear. WriteValue walks a Value tree through these same calls.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/json_number.h"
#include "common/text_form.h"
#include "common/utf8.h"

namespace vel {
namespace {

// Flags of the byte kept for an open container. An array is the absence of kObject, so BeginArray
// pushes 0.
constexpr uint8_t kObject = 1;
constexpr uint8_t kHasItems = 2;
constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are.
struct SafeTable {
  // Indexed by byte value, so a caller must test for c < 0x80 first. Control bytes stay false from
  // the zeroing initialiser; 0x7f is written as it is.
  bool ok[128];
  constexpr SafeTable() : ok() {
    for (int c = 0x20; c < 128; ++c) ok[c] = true;
    ok[static_cast<int>('"')] = ok[static_cast<int>('\\')] = false;
    ok[static_cast<int>('<')] = ok[static_cast<int>('>')] = ok[static_cast<int>('&')] = false;
  }
};
constexpr SafeTable kSafe;

}  // namespace

template <class F>
void JsonWriter::Number(F v) {
  // Runs before the finite test so that the null standing in for NaN or Inf still gets its comma.
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail(std::isnan(v) ? "json: unsupported value: NaN"
         : v > 0       ? "json: unsupported value: +Inf"
                       : "json: unsupported value: -Inf");
    out_.append("null");
    return;
  }
  AppendJsonNumber(out_, v);
}

namespace {
// Below this the integer part of every value is exact, so shortest digits
// in fixed notation (which spell the integer part out in full) are the
// writer's layout; above it the shortest digits may end before the point.
template <class F>
constexpr F kExactBelow = sizeof(F) == 4 ? F(1e7) : F(1e15);

// WriteEighths returns null when it does not handle v. Values from 1e-6 up to kExactBelow then go
// to to_chars, and the rest to the shortest decimal search, where 1e20 (exp10 20) is still spelled
// out while 1e21 and 1e-7 take an exponent. p needs kMaxJsonNumberBytes of room; Number tests for
// NaN and Inf before it gets here.
template <class F>
char* WriteNumber(char* p, F v) {
  if (char* end = WriteEighths(p, static_cast<double>(v), sizeof(F) == 4)) return end;
  const F a = v < 0 ? -v : v;
  if (a == 0 || (a >= F(1e-6) && a < kExactBelow<F>))
    return std::to_chars(p, p + kMaxJsonNumberBytes, v, std::chars_format::fixed).ptr;
  const ShortestDecimal d = ToShortestDecimal(v);
  return WriteDecimal(p, d, d.exp10 < -6 || d.exp10 >= 21, 1);
}
}  // namespace

char* WriteJsonNumber(char* p, double v) { return WriteNumber(p, v); }
char* WriteJsonNumber(char* p, float v) { return WriteNumber(p, v); }
void AppendJsonNumber(std::string& out, double v) {
  char buf[kMaxJsonNumberBytes];
  out.append(buf, WriteNumber(buf, v));
}
void AppendJsonNumber(std::string& out, float v) {
  char buf[kMaxJsonNumberBytes];
  out.append(buf, WriteNumber(buf, v));
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendJsonText(out, s);
  out.push_back('"');
}

void AppendJsonText(std::string& out, std::string_view s) {
  // Bytes from start up to i are waiting to be copied. flush appends them as one run before an
  // escape, and start then moves past the replaced bytes.
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (kSafe.ok[c]) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are e2 80 a8 and e2 80 a9. n == 3 ensures that both following bytes exist.
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80) {
      const auto c2 = static_cast<uint8_t>(s[i + 2]);
      if (c2 == 0xA8 || c2 == 0xA9) {
        flush(i);
        out.append(c2 == 0xA8 ? "\\u2028" : "\\u2029");
        start = i + 3;
      }
    }
    i += n;
  }
  flush(s.size());
}

// NewLine casts the indent to size_t, where a negative one would become a huge count.
JsonWriter::JsonWriter(int indent) : indent_(indent < 0 ? 0 : indent) {}

void JsonWriter::Fail(std::string_view what) {
  if (!err_) err_ = Error::Text(std::string(what));
}

void JsonWriter::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  uint8_t& top = stack_.back();
  if (top & kObject) Fail("json: value without a key inside an object");
  if (top & kHasItems) out_.push_back(',');
  top |= kHasItems;
  if (indent_) NewLine(stack_.size());
}

void JsonWriter::Key(std::string_view k) {
  // A second key in a row is refused too. Nothing is written then, and the pending key still waits
  // for its value.
  if (stack_.empty() || !(stack_.back() & kObject) || afterKey_) {
    Fail("json: key outside an object");
    return;
  }
  uint8_t& top = stack_.back();
  if (top & kHasItems) out_.push_back(',');
  top |= kHasItems;
  if (indent_) NewLine(stack_.size());
  AppendJsonString(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void JsonWriter::BeginObject() {
  // Must precede the push: the comma belongs to the parent, whose flags are still on top.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back(kObject);
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back(0);
}

void JsonWriter::Close(bool object) {
  if (stack_.empty() || ((stack_.back() & kObject) != 0) != object || afterKey_) {
    Fail(object ? "json: misplaced end of object" : "json: misplaced end of array");
    return;
  }
  // Read before the pop, since an empty container closes on its opening line. NewLine then gets
  // the outer depth, which aligns the bracket with the line that opened it.
  const bool had = stack_.back() & kHasItems;
  stack_.pop_back();
  if (had && indent_) NewLine(stack_.size());
  out_.push_back(object ? '}' : ']');
}

void JsonWriter::EndObject() { Close(true); }
void JsonWriter::EndArray() { Close(false); }

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Bool(bool b) {
  BeforeValue();
  out_.append(b ? "true" : "false");
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  AppendInt(out_, v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  AppendUint(out_, v);
}

void JsonWriter::Double(double v) { Number(v); }
void JsonWriter::Float(float v) { Number(v); }

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::RawJson(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

// Writes the quoted text alone; the caller runs BeforeValue. Three bytes form a 24-bit word that
// is cut into four 6-bit indexes. A lone 'f' (0x66) gives 0x660000, so indexes 25 and 32 and the
// text "Zg==".
void JsonWriter::Base64(const uint8_t* p, size_t n) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out_.reserve(out_.size() + (n + 2) / 3 * 4 + 2);
  out_.push_back('"');
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t w = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    const char q[4] = {kAlpha[w >> 18], kAlpha[(w >> 12) & 63], kAlpha[(w >> 6) & 63], kAlpha[w & 63]};
    out_.append(q, 4);
  }
  if (n - i == 1) {
    const uint32_t w = uint32_t{p[i]} << 16;
    const char q[4] = {kAlpha[w >> 18], kAlpha[(w >> 12) & 63], '=', '='};
    out_.append(q, 4);
  } else if (n - i == 2) {
    const uint32_t w = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    const char q[4] = {kAlpha[w >> 18], kAlpha[(w >> 12) & 63], kAlpha[(w >> 6) & 63], '='};
    out_.append(q, 4);
  }
  out_.push_back('"');
}

void JsonWriter::WriteValue(const Value& v) {
  switch (v.kind()) {
    case Kind::None: Null(); break;
    case Kind::Bool: Bool(*v.If<bool>()); break;
    case Kind::I8: Int(*v.If<int8_t>()); break;
    case Kind::I16: Int(*v.If<int16_t>()); break;
    case Kind::I32: Int(*v.If<int32_t>()); break;
    case Kind::I64: Int(*v.If<int64_t>()); break;
    case Kind::U8: Uint(*v.If<uint8_t>()); break;
    case Kind::U16: Uint(*v.If<uint16_t>()); break;
    case Kind::U32: Uint(*v.If<uint32_t>()); break;
    case Kind::U64: Uint(*v.If<uint64_t>()); break;
    case Kind::F32: Float(*v.If<float>()); break;
    case Kind::F64: Double(*v.If<double>()); break;
    case Kind::Text: String(*v.If<std::string>()); break;
    case Kind::Bytes: {
      const Bytes& b = *v.If<Bytes>();
      BeforeValue();
      Base64(b.data(), b.size());
      break;
    }
    case Kind::Raw8:
      BeginArray();
      for (uint8_t x : *v.If<Raw8>()) Uint(x);
      EndArray();
      break;
    case Kind::Map:
      BeginObject();
      for (const auto& [k, e] : *v.IfMap()) {
        Key(k);
        WriteValue(e);
      }
      EndObject();
      break;
    case Kind::List:
      BeginArray();
      for (const auto& e : *v.IfList()) WriteValue(e);
      EndArray();
      break;
  }
}

// The buffer leaves with the text. The error is reset as well, so error() has to be read before
// this call.
std::string JsonWriter::Take() {
  std::string s = std::move(out_);
  out_ = std::string();
  stack_.clear();
  afterKey_ = false;
  err_ = Error();
  return s;
}

void JsonWriter::Clear() {
  out_.clear();
  stack_.clear();
  afterKey_ = false;
  err_ = Error();
}

}  // namespace vel

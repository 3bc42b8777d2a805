/*
 * Turns the text of a number or a list into values for the expression tree. A number goes through
 * from_chars, and a range error is then split into too small, which gives zero, and too large,
 * which fails. A list gets its brackets back and is read as strict JSON by a cursor over the text,
 * which notes the kind, value and raw text of each element. The first element's kind decides the
 * type of the result, and the others must agree with it. Raw texts are views into the bracketed
 * copy, so they are valid only while that copy lives.
 */
#include "store/condition_literal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vel::store {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the first non-zero digit of a well-formed number text,
// saturated far beyond the double range; only its sign is used.
int64_t LeadingExponent(std::string_view t) {
  size_t i = t.empty() || t[0] != '-' ? 0 : 1;
  int64_t intDigits = 0, firstInt = -1, e10 = 0;
  // firstInt is the index of the first non-zero integer digit: 0120 gives intDigits 4, firstInt 1
  // and so an exponent of 2.
  for (; i < t.size() && IsDigit(t[i]); ++i, ++intDigits)
    if (firstInt < 0 && t[i] != '0') firstInt = intDigits;
  bool found = firstInt >= 0;
  if (found) e10 = intDigits - firstInt - 1;
  if (i < t.size() && t[i] == '.') {
    // j counts places after the point, so in 0.007 the 7 is met at j = 3 and the exponent is -3.
    for (int64_t j = 1; ++i < t.size() && IsDigit(t[i]); ++j) {
      if (!found && t[i] != '0') {
        found = true;
        e10 = -j;
      }
    }
  }
  if (!found) return 0;
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    const bool neg = ++i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    // The cap is applied after each digit, so exp * 10 stays near 1e10 and a long run of exponent
    // digits cannot overflow.
    for (; i < t.size() && IsDigit(t[i]); ++i) exp = std::min<int64_t>(exp * 10 + (t[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  return e10 + exp;
}

}  // namespace

bool ReadNumber(std::string_view text, double& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out, std::chars_format::general);
  // A matching prefix is not enough. If nothing matches, ptr stays at the start, which differs
  // from end because the text is not empty.
  if (r.ptr != end) return false;
  // from_chars has one error code for both ends of the range, so the exponent's sign tells them
  // apart: 1e-999 gives -999 and reads as zero, 1e999 gives 999 and fails.
  if (r.ec == std::errc::result_out_of_range && LeadingExponent(text) < 0) {
    out = text[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  // from_chars also accepts inf and nan, which isfinite turns away.
  return r.ec == std::errc() && std::isfinite(out);
}

namespace {

// A strict JSON reader for one array, iterative so that nesting costs no stack.
class ArrayReader {
 public:
  explicit ArrayReader(std::string_view s) : s_(s) {}

  struct Element {
    enum class Kind : uint8_t { Number, Text, Other } kind = Kind::Other;
    double num = 0;
    std::string text;
    std::string_view raw;  // as written
  };

  // On failure out may still hold the elements read before the fault. An empty array succeeds and
  // adds nothing, so the caller has to test for that.
  bool Read(std::vector<Element>& out) {
    Blanks();
    if (!Eat('[')) return false;
    Blanks();
    if (Eat(']')) return AtEnd();
    for (;;) {
      Blanks();
      Element e;
      const size_t start = i_;
      if (Peek() == '"') {
        e.kind = Element::Kind::Text;
        if (!String(&e.text)) return false;
      } else if (Peek() == '-' || IsDigit(Peek())) {
        e.kind = Element::Kind::Number;
        if (!Number(&e.num)) return false;
      } else if (!Skip()) {
        return false;
      }
      e.raw = s_.substr(start, i_ - start);
      out.push_back(std::move(e));
      Blanks();
      if (Eat(']')) return AtEnd();
      // After a comma the loop wants a value, so 1,2,] fails: Skip finds the bracket where a value
      // should begin.
      if (!Eat(',')) return false;
    }
  }

 private:
  // The end reads as a zero byte, which starts no value and matches no separator, so callers can
  // test the result without a bounds check.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void Blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool AtEnd() {
    Blanks();
    return i_ == s_.size();
  }
  // What follows the word is not looked at. In truex the word matches, and the array fails
  // afterwards because x is neither a comma nor a bracket.
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // Walks the JSON grammar before converting, because from_chars is looser and would also take 01
  // or 1. with no digit after the point.
  bool Number(double* v) {
    const size_t start = i_;
    Eat('-');
    // A leading zero ends the integer part. In 01 the 1 stays unread, and the array fails there
    // for want of a comma or bracket.
    if (Eat('0')) {
    } else if (IsDigit(Peek())) {
      while (IsDigit(Peek())) ++i_;
    } else {
      return false;
    }
    if (Eat('.')) {
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) ++i_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) ++i_;
    }
    double d = 0;
    // Runs for skipped values too, so a number beyond the double range makes the whole array fail.
    if (!ReadNumber(s_.substr(start, i_ - start), d)) return false;
    if (v) *v = d;
    return true;
  }

  int Hex4() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (IsDigit(c)) v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate; String sees to both. U+00E9 takes
  // the two-byte branch and gives C3 A9.
  static void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A JSON text; decoded into *out when out is given. A lone surrogate
  // decodes as U+FFFD.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (plain) {
        if (out) out->push_back(plain);
        continue;
      }
      int cp = Hex4();
      if (cp < 0) return false;
      if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
        const size_t back = i_;
        i_ += 2;
        const int lo = Hex4();
        if (lo < 0) return false;
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        else i_ = back;  // the second escape is read on its own
      }
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
      if (out) PutUtf8(*out, static_cast<uint32_t>(cp));
    }
  }

  // Any JSON value, checked and passed over. Containers are tracked on an
  // explicit stack of closing brackets.
  bool Skip() {
    std::string closers;
    for (;;) {
      Blanks();
      const char c = Peek();
      if (c == '[' || c == '{') {
        ++i_;
        Blanks();
        if (Eat(c == '[' ? ']' : '}')) {
          // An empty container is already a whole value, so it is never pushed on the stack.
          if (!AfterValue(closers)) return false;
        } else {
          closers.push_back(c == '[' ? ']' : '}');
          if (c == '{' && !Key()) return false;
          continue;
        }
      } else {
        const bool ok = c == '"'                  ? String(nullptr)
                        : c == '-' || IsDigit(c)  ? Number(nullptr)
                        : c == 't'                ? Word("true")
                        : c == 'f'                ? Word("false")
                        : c == 'n'                ? Word("null")
                                                  : false;
        if (!ok || !AfterValue(closers)) return false;
      }
      if (closers.empty()) return true;
    }
  }

  // After a value inside containers: closes what ends here and stops before
  // the next value (past a comma and, in an object, its key).
  bool AfterValue(std::string& closers) {
    for (;;) {
      // Tested before blanks are skipped, so a finished outermost value leaves the comma behind it
      // for Read.
      if (closers.empty()) return true;
      Blanks();
      // A closed container is itself a value of the one around it, hence the loop. In {"k":[1,2]}
      // the 2 is followed by two pops, which empties the stack and ends Skip.
      if (Eat(closers.back())) {
        closers.pop_back();
        continue;
      }
      if (!Eat(',')) return false;
      return closers.back() == ']' || Key();
    }
  }

  bool Key() {
    Blanks();
    if (!String(nullptr)) return false;
    Blanks();
    return Eat(':');
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The first character is enough because the reader has already checked the element's syntax.
const char* OtherType(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw[0]) {
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    case '{':
      return "object";
    default:
      return "array";
  }
}

const char* TypeName(const ArrayReader::Element& e) {
  using K = ArrayReader::Element::Kind;
  return e.kind == K::Number ? "float64" : e.kind == K::Text ? "string" : OtherType(e.raw);
}

}  // namespace

Result<ExprPtr> ReadListLiteral(std::string_view contents) {
  std::string json;
  json.reserve(contents.size() + 2);
  // Contents that close the array early are refused: 1],[2 becomes [1],[2], and AtEnd finds text
  // left over.
  json.append("[").append(contents).append("]");
  std::vector<ArrayReader::Element> elems;
  if (!ArrayReader(json).Read(elems) || elems.empty()) return Error::Text("Empty Slice not castable");

  using K = ArrayReader::Element::Kind;
  const K kind = elems[0].kind;
  if (kind == K::Other)
    return Error::Text("Slice of unknow type " + std::string(elems[0].raw) + " " + OtherType(elems[0].raw));
  for (size_t i = 1; i < elems.size(); ++i) {
    if (elems[i].kind != kind)
      return Error::Text("Slice of mixed types: element " + std::to_string(i) + " is " + TypeName(elems[i]) +
                         ", want " + TypeName(elems[0]));
  }
  if (kind == K::Number) {
    SliceNumberLiteral s;
    s.Val.reserve(elems.size());
    for (const auto& e : elems) s.Val.push_back(e.num);
    return MakeExpr(std::move(s));
  }
  SliceStringLiteral s;
  s.Val.reserve(elems.size());
  for (auto& e : elems) s.Val.push_back(std::move(e.text));
  return MakeExpr(std::move(s));
}

}  // namespace vel::store

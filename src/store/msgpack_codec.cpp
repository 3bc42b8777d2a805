/*
 * Converts values to and from MessagePack. Writing recurses over the value's kind and appends to
 * the caller's string through a small sink. Reading moves one cursor forward over the input: a
 * format byte selects the form, and lists and maps call back into the same reader one level
 * deeper. Lengths and counts are tested against the remaining bytes before storage is made for
 * them, and the first error ends the whole conversion.
 */
#include "store/msgpack_codec.h"

#include <cstring>

#include "common/endian.h"

namespace vel::store {

Error MsgpackTooLong() { return Error::Text("msgpack: value too long to encode"); }

bool PackMsgpackStr(MsgpackPacker& pk, std::string_view s) {
  // Tested before the casts, which keep only the low 32 bits: a text of 2^32 + 1 bytes would
  // otherwise be announced as 1 byte long.
  if (s.size() > kMsgpackMaxLen) return false;
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  return true;
}

namespace {

using Sink = MsgpackSink;
using Packer = MsgpackPacker;
constexpr uint64_t kMaxLen = kMsgpackMaxLen;

Error TooLong() { return MsgpackTooLong(); }

// Declared ahead because Pack and PackMap call each other for nested values.
Error Pack(Packer& pk, const Value& v);

// The header goes out before the pairs, so when a nested value fails, the bytes appended so far
// stay in the output and the caller must discard them.
Error PackMap(Packer& pk, const ValueMap& m) {
  if (m.size() > kMaxLen) return TooLong();
  pk.pack_map(static_cast<uint32_t>(m.size()));
  for (const auto& [k, x] : m) {
    if (k.size() > kMaxLen) return TooLong();
    pk.pack_str(static_cast<uint32_t>(k.size()));
    pk.pack_str_body(k.data(), static_cast<uint32_t>(k.size()));
    if (Error e = Pack(pk, x)) return e;
  }
  return {};
}

Error Pack(Packer& pk, const Value& v) {
  switch (v.kind()) {
    case Kind::None: pk.pack_nil(); return {};
    case Kind::Bool: *v.If<bool>() ? pk.pack_true() : pk.pack_false(); return {};
    // The pack_fix calls keep the full width of the kind, where the plain integer calls of
    // msgpack-cxx choose the shortest form. An i64 of 1 thus takes 9 bytes and reads back as i64;
    // in the short form it would be the single byte 0x01 and read back as i8.
    case Kind::I8: pk.pack_fix_int8(*v.If<int8_t>()); return {};
    case Kind::I16: pk.pack_fix_int16(*v.If<int16_t>()); return {};
    case Kind::I32: pk.pack_fix_int32(*v.If<int32_t>()); return {};
    case Kind::I64: pk.pack_fix_int64(*v.If<int64_t>()); return {};
    case Kind::U8: pk.pack_fix_uint8(*v.If<uint8_t>()); return {};
    case Kind::U16: pk.pack_fix_uint16(*v.If<uint16_t>()); return {};
    case Kind::U32: pk.pack_fix_uint32(*v.If<uint32_t>()); return {};
    case Kind::U64: pk.pack_fix_uint64(*v.If<uint64_t>()); return {};
    case Kind::F32: pk.pack_float(*v.If<float>()); return {};
    case Kind::F64: pk.pack_double(*v.If<double>()); return {};
    case Kind::Text: {
      const std::string& s = *v.If<std::string>();
      if (s.size() > kMaxLen) return TooLong();
      pk.pack_str(static_cast<uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      return {};
    }
    case Kind::Bytes: {
      const Bytes& b = *v.If<Bytes>();
      if (b.size() > kMaxLen) return TooLong();
      pk.pack_bin(static_cast<uint32_t>(b.size()));
      pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
      return {};
    }
    // Written as an ordinary bin of 8 bytes with no mark of its kind, so reading cannot tell it
    // from a byte list.
    case Kind::Raw8: {
      const Raw8& r = *v.If<Raw8>();
      pk.pack_bin(8);
      pk.pack_bin_body(reinterpret_cast<const char*>(r.data()), 8);
      return {};
    }
    case Kind::Map: return PackMap(pk, *v.IfMap());
    case Kind::List: {
      const ValueList& l = *v.IfList();
      if (l.size() > kMaxLen) return TooLong();
      pk.pack_array(static_cast<uint32_t>(l.size()));
      for (const Value& x : l)
        if (Error e = Pack(pk, x)) return e;
      return {};
    }
  }
  return Error::Text("msgpack: unknown value kind");
}

// A reader over borrowed bytes, which must stay alive while it runs. p_ never passes end_, because
// each read first compares its size with left().
class Decoder {
 public:
  Decoder(std::string_view in, int maxDepth) : p_(in.data()), end_(in.data() + in.size()), maxDepth_(maxDepth) {}

  Result<Value> Top() {
    Value v;
    if (Error e = Read(v, 0)) return e;
    // One value must use up the whole input: 0xc0 alone is a nil, but 0xc0 0xc0 fails here.
    if (p_ != end_) return Error::Text("msgpack: trailing bytes after the value");
    return v;
  }

 private:
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  static Error Short() { return Error::Text("msgpack: unexpected end of input"); }

  // Reads a big-endian number as wide as T. With too few bytes left it returns false and moves
  // nothing. Signed types go through the unsigned load and a cast of the same width, so 0xff read
  // as int8_t gives -1.
  template <class T>
  bool Fixed(T& out) {
    if (left() < sizeof(T)) return false;
    const auto* u = reinterpret_cast<const uint8_t*>(p_);
    if constexpr (sizeof(T) == 1) out = static_cast<T>(u[0]);
    else if constexpr (sizeof(T) == 2) out = static_cast<T>(LoadBE16(u));
    else if constexpr (sizeof(T) == 4) out = static_cast<T>(LoadBE32(u));
    else out = static_cast<T>(LoadBE64(u));
    p_ += sizeof(T);
    return true;
  }

  // A length field of n bytes (1, 2 or 4).
  bool Len(int n, uint32_t& out) {
    if (n == 1) {
      uint8_t x;
      if (!Fixed(x)) return false;
      out = x;
    } else if (n == 2) {
      uint16_t x;
      if (!Fixed(x)) return false;
      out = x;
    } else {
      if (!Fixed(out)) return false;
    }
    return true;
  }

  Error Text(uint32_t n, std::string& s) {
    // Comes before the copy, so a false length can neither read past the input nor allocate for
    // it.
    if (left() < n) return Short();
    s.assign(p_, n);
    p_ += n;
    return {};
  }

  // Consumes the format byte, then handles the ranges that carry a value or length inside that
  // byte before switching on the remaining single codes. depth counts the containers around this
  // value and matters only to lists and maps.
  Error Read(Value& v, int depth) {
    if (left() == 0) return Short();
    const uint8_t c = static_cast<uint8_t>(*p_++);
    // The byte is itself the number: 0x05 gives 5, and 0xff gives -1 through the signed cast.
    if (c <= 0x7f || c >= 0xe0) {
      v = Value::I8(static_cast<int8_t>(c));
      return {};
    }
    // The low bits hold the length or count, so 0xa5 announces a text of 5 bytes and 0x81 a map of
    // one pair.
    if (c >= 0xa0 && c <= 0xbf) return ReadText(c & 0x1f, v);
    if (c >= 0x90 && c <= 0x9f) return ReadList(c & 0x0f, v, depth);
    if (c >= 0x80 && c <= 0x8f) return ReadMap(c & 0x0f, v, depth);
    uint32_t n = 0;
    switch (c) {
      case 0xc0: v = Value(); return {};
      case 0xc2: v = Value::Bool(false); return {};
      case 0xc3: v = Value::Bool(true); return {};
      // The three codes differ only in the width of the length field: 1, 2 or 4 bytes.
      case 0xc4: case 0xc5: case 0xc6: {
        if (!Len(c == 0xc4 ? 1 : c == 0xc5 ? 2 : 4, n)) return Short();
        if (left() < n) return Short();
        Bytes b(reinterpret_cast<const uint8_t*>(p_), reinterpret_cast<const uint8_t*>(p_) + n);
        p_ += n;
        v = Value::Blob(std::move(b));
        return {};
      }
      case 0xca: {
        uint32_t bits;
        if (!Fixed(bits)) return Short();
        float f;
        // Copies the bit pattern; assigning bits to the float would convert the integer's numeric
        // value instead.
        std::memcpy(&f, &bits, 4);
        v = Value::F32(f);
        return {};
      }
      case 0xcb: {
        uint64_t bits;
        if (!Fixed(bits)) return Short();
        double d;
        std::memcpy(&d, &bits, 8);
        v = Value::F64(d);
        return {};
      }
      case 0xcc: { uint8_t x; if (!Fixed(x)) return Short(); v = Value::U8(x); return {}; }
      case 0xcd: { uint16_t x; if (!Fixed(x)) return Short(); v = Value::U16(x); return {}; }
      case 0xce: { uint32_t x; if (!Fixed(x)) return Short(); v = Value::U32(x); return {}; }
      case 0xcf: { uint64_t x; if (!Fixed(x)) return Short(); v = Value::U64(x); return {}; }
      case 0xd0: { int8_t x; if (!Fixed(x)) return Short(); v = Value::I8(x); return {}; }
      case 0xd1: { int16_t x; if (!Fixed(x)) return Short(); v = Value::I16(x); return {}; }
      case 0xd2: { int32_t x; if (!Fixed(x)) return Short(); v = Value::I32(x); return {}; }
      case 0xd3: { int64_t x; if (!Fixed(x)) return Short(); v = Value::I64(x); return {}; }
      case 0xd9: case 0xda: case 0xdb:
        if (!Len(c == 0xd9 ? 1 : c == 0xda ? 2 : 4, n)) return Short();
        return ReadText(n, v);
      case 0xdc: case 0xdd:
        if (!Len(c == 0xdc ? 2 : 4, n)) return Short();
        return ReadList(n, v, depth);
      case 0xde: case 0xdf:
        if (!Len(c == 0xde ? 2 : 4, n)) return Short();
        return ReadMap(n, v, depth);
      case 0xc7: case 0xc8: case 0xc9:
      case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
        return Error::Text("msgpack: extension types are not supported");
      default:
        return Error::Text("msgpack: invalid format byte");
    }
  }

  Error ReadText(uint32_t n, Value& v) {
    std::string s;
    if (Error e = Text(n, s)) return e;
    v = Value::Str(std::move(s));
    return {};
  }

  Error ReadList(uint32_t n, Value& v, int depth) {
    // The outermost container has depth 0, so a limit of 128 admits 128 nested containers and
    // refuses the next one.
    if (depth >= maxDepth_) return Error::Text("msgpack: nesting too deep");
    if (left() < n) return Short();  // every element takes at least one byte
    // All elements are created up front; the test above bounds them to one for each remaining
    // byte.
    ValueList l(n);
    for (Value& x : l)
      if (Error e = Read(x, depth + 1)) return e;
    v = Value::List(std::move(l));
    return {};
  }

  Error ReadMap(uint32_t n, Value& v, int depth) {
    if (depth >= maxDepth_) return Error::Text("msgpack: nesting too deep");
    // A pair needs at least two bytes, one for the key and one for the value. Halving left()
    // avoids doubling n, which would wrap in 32 bits: 0x80000000 twice is 0.
    if (left() / 2 < n) return Short();
    ValueMap m;
    for (uint32_t i = 0; i < n; ++i) {
      // Earlier pairs may have used more than two bytes each, so the count test above does not
      // ensure that a byte remains for this key.
      if (left() == 0) return Short();
      const uint8_t c = static_cast<uint8_t>(*p_++);
      uint32_t len;
      // Keys are parsed here and not through Read, so a key of another type is refused before its
      // value is decoded.
      if (c >= 0xa0 && c <= 0xbf) len = c & 0x1f;
      else if (c == 0xd9 || c == 0xda || c == 0xdb) {
        if (!Len(c == 0xd9 ? 1 : c == 0xda ? 2 : 4, len)) return Short();
      } else {
        return Error::Text("msgpack: map key is not a text");
      }
      std::string key;
      if (Error e = Text(len, key)) return e;
      Value x;
      if (Error e = Read(x, depth + 1)) return e;
      // When a key occurs twice, the later value replaces the earlier one.
      m.insert_or_assign(std::move(key), std::move(x));
    }
    v = Value::Map(std::move(m));
    return {};
  }

  const char* p_;
  const char* end_;
  int maxDepth_;
};

}  // namespace

// Appends after whatever out already holds, which lets a caller write a map header and keys first
// and then add the values one by one.
Error AppendMsgpack(std::string& out, const Value& v) {
  Sink sink{&out};
  Packer pk(sink);
  return Pack(pk, v);
}

void AppendMsgpackMapHeader(std::string& out, uint32_t n) {
  Sink sink{&out};
  Packer(sink).pack_map(n);
}

void AppendMsgpackText(std::string& out, std::string_view s) {
  Sink sink{&out};
  Packer pk(sink);
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// Texts and byte lists are copied out of the input while decoding, so the result does not point
// into it.
Result<Value> DecodeMsgpack(std::string_view in, int maxDepth) {
  return Decoder(in, maxDepth).Top();
}

}  // namespace vel::store

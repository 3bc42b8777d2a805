#include "common/tide_buf.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace vel {

namespace {

// Released packet storage, shared by every task.
struct Pool {
  std::mutex mu;
  std::vector<Bytes> lists;
  Pool() { lists.reserve(tide::kPoolMaxLists); }
};

// Never destroyed: buffers may still be released while the process exits.
Pool& ThePool() {
  static Pool& p = *new Pool;
  return p;
}

bool HasTag(Kind k) {
  switch (k) {
    case Kind::Text:
    case Kind::I64:
    case Kind::F32:
    case Kind::F64:
    case Kind::Bool:
    case Kind::U8:
    case Kind::Map:
    case Kind::Bytes:
      return true;
    default:
      return false;
  }
}

// A map counts only when everything inside it has a tag as well.
bool Writable(const Value& v) {
  if (!HasTag(v.kind())) return false;
  if (const ValueMap* m = v.IfMap())
    for (const auto& e : *m)
      if (!Writable(e.second)) return false;
  return true;
}

}  // namespace

TideBufT TideBufT::NewFlow(int64_t pacType, int64_t size) {
  int64_t n = size < 0 ? 1000 : size;
  TideBufT b;
  {
    Pool& pool = ThePool();
    std::lock_guard lk(pool.mu);
    if (!pool.lists.empty()) {
      b.buf_ = std::move(pool.lists.back());
      pool.lists.pop_back();
    }
  }
  // A short pooled list is brought to n + 5 bytes; no byte is ever read
  // before it is written, so its old contents do not matter.
  size_t want = static_cast<size_t>(n) + 5;
  if (b.buf_.size() < want) b.buf_.resize(want);
  b.step_ = n;
  b.off_ = 5;
  b.pac_ = static_cast<int8_t>(pacType);
  b.empty_ = size == 0;
  return b;
}

TideBufT::TideBufT(TideBufT&& o) noexcept
    : buf_(std::move(o.buf_)),
      rd_(o.rd_),
      rn_(o.rn_),
      step_(o.step_),
      off_(o.off_),
      pac_(o.pac_),
      empty_(o.empty_) {
  o.buf_ = Bytes();
  o.rd_ = nullptr;
  o.rn_ = o.off_ = 0;
}

TideBufT& TideBufT::operator=(TideBufT&& o) noexcept {
  if (this != &o) {
    Free();
    buf_ = std::move(o.buf_);
    rd_ = o.rd_;
    rn_ = o.rn_;
    step_ = o.step_;
    off_ = o.off_;
    pac_ = o.pac_;
    empty_ = o.empty_;
    o.buf_ = Bytes();
    o.rd_ = nullptr;
    o.rn_ = o.off_ = 0;
  }
  return *this;
}

void TideBufT::Free() {
  if (buf_.capacity() == 0) return;
  Bytes b = std::move(buf_);
  buf_ = Bytes();
  off_ = 5;  // a later misuse writes into fresh storage, never past it
  if (b.capacity() > tide::kPoolMaxListBytes) return;
  Pool& pool = ThePool();
  std::lock_guard lk(pool.mu);
  if (pool.lists.size() < tide::kPoolMaxLists) pool.lists.push_back(std::move(b));
}

size_t TideBufT::PooledBuffers() {
  Pool& pool = ThePool();
  std::lock_guard lk(pool.mu);
  return pool.lists.size();
}

void TideBufT::DrainPool() {
  std::vector<Bytes> old;
  old.reserve(tide::kPoolMaxLists);
  Pool& pool = ThePool();
  std::lock_guard lk(pool.mu);
  old.swap(pool.lists);
}

void TideBufT::Grow(size_t end) {
  // Up to 1 MiB the growth step, or a hundred times the needed end, as the
  // formats' writers always did; beyond that doubling, so a large reply or
  // file asks for about its own size and not a hundred times it.
  constexpr size_t kLinearLimit = size_t{1} << 20;
  size_t l = buf_.size();
  size_t to;
  if (static_cast<uint64_t>(step_) >= end)
    to = l + static_cast<size_t>(step_);
  else if (end <= kLinearLimit / 100)
    to = l + 100 * end;
  else
    to = std::max(end, 2 * l);
  buf_.resize(to);
}

std::span<const uint8_t> TideBufT::GetPack() {
  if (buf_.size() < 5 || off_ > buf_.size()) return {};  // a reader, or after Free
  uint8_t* p = buf_.data();
  p[0] = static_cast<uint8_t>(pac_);
  if (empty_) return {p, 1};
  StoreBE32(p + 1, static_cast<uint32_t>(off_ - 5));
  if (pac_ < 0) return {p + 1, off_ - 1};
  return {p, off_};
}

void TideBufT::AddBytes(std::span<const uint8_t> v) {
  if (v.empty()) return;
  std::memcpy(Room(v.size()), v.data(), v.size());
}

void TideBufT::AddString(std::string_view v) {
  uint8_t* p = Room(4 + v.size());
  StoreBE32(p, static_cast<uint32_t>(v.size()));
  if (!v.empty()) std::memcpy(p + 4, v.data(), v.size());
}

void TideBufT::AddMap(const ValueMap& m) {
  int64_t n = 0;
  for (const auto& e : m) n += HasTag(e.second.kind());
  AddInt(n);
  for (const auto& [key, v] : m) {
    if (!HasTag(v.kind())) continue;
    AddString(key);
    PutTagged(v);
  }
}

Error TideBufT::AddAny(const Value& v) {
  if (!Writable(v)) return tide::InvalidType;
  PutTagged(v);
  return {};
}

void TideBufT::PutTagged(const Value& v) {
  switch (v.kind()) {
    case Kind::Text:
      AddInt(tide::String);
      AddString(*v.If<std::string>());
      break;
    case Kind::I64:
      AddInt(tide::Int);
      AddInt(*v.If<int64_t>());
      break;
    case Kind::F32:
      AddInt(tide::Float);
      AddFloat(static_cast<double>(*v.If<float>()));
      break;
    case Kind::F64:
      AddInt(tide::Float);
      AddFloat(*v.If<double>());
      break;
    case Kind::Bool:
      AddInt(tide::Bool);
      AddBool(*v.If<bool>());
      break;
    case Kind::U8:
      AddInt(tide::Byte);
      AddByte(*v.If<uint8_t>());
      break;
    case Kind::Map:
      AddInt(tide::Map);
      AddMap(*v.IfMap());
      break;
    case Kind::Bytes: {
      const Bytes& b = *v.If<Bytes>();
      AddInt(tide::Bytes);
      AddInt(static_cast<int64_t>(b.size()));
      AddBytes(b);
      break;
    }
    default:
      break;  // callers write only values with a tag
  }
}

std::optional<std::span<const uint8_t>> TideBufT::GetBytesView(int64_t length) {
  if (length < 0 || static_cast<uint64_t>(length) > Left()) return std::nullopt;
  std::span<const uint8_t> v(rd_ + off_, static_cast<size_t>(length));
  off_ += v.size();
  return v;
}

std::optional<Bytes> TideBufT::GetBytes(int64_t length) {
  auto v = GetBytesView(length);
  if (!v) return std::nullopt;
  return Bytes(v->begin(), v->end());
}

std::optional<std::string_view> TideBufT::GetStringView() {
  if (Left() < 4) return std::nullopt;
  auto len = static_cast<int32_t>(LoadBE32(rd_ + off_));
  off_ += 4;
  if (len < 0 || static_cast<size_t>(len) > Left()) return std::nullopt;
  const char* s = reinterpret_cast<const char*>(rd_ + off_);
  off_ += static_cast<size_t>(len);
  // Some writers send the empty text as one zero byte.
  if (len == 1 && s[0] == 0) return std::string_view();
  return std::string_view(s, static_cast<size_t>(len));
}

std::optional<std::string> TideBufT::GetString() {
  auto v = GetStringView();
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<ValueMap> TideBufT::GetMap() {
  ValueMap m;
  if (!ReadMap(m, 1)) return std::nullopt;
  return m;
}

std::optional<Value> TideBufT::GetAny() {
  auto tag = GetInt();
  if (!tag) return std::nullopt;
  Value v;
  if (!ReadTagged(*tag, v, 0)) return std::nullopt;
  return v;
}

bool TideBufT::ReadMap(ValueMap& out, int depth) {
  if (depth > tide::kMaxMapDepth) return false;
  auto count = GetInt();
  if (!count) return false;
  // Every entry takes at least 12 bytes, so a huge count ends at the payload's end.
  for (int64_t i = 0; i < *count; ++i) {
    auto key = GetStringView();
    if (!key) return false;
    auto tag = GetInt();
    if (!tag) return false;
    if (*tag < tide::String || *tag > tide::Bytes) continue;  // dropped, still counted
    Value v;
    if (!ReadTagged(*tag, v, depth)) return false;
    out.insert_or_assign(std::string(*key), std::move(v));
  }
  return true;
}

namespace {
template <class T, class Make>
bool Put(Value& out, const std::optional<T>& x, Make make) {
  if (!x) return false;
  out = make(*x);
  return true;
}
}  // namespace

// `depth` is the level of the map holding the value (0 for a lone value).
bool TideBufT::ReadTagged(int64_t tag, Value& out, int depth) {
  switch (tag) {
    case tide::String:
      return Put(out, GetStringView(), [](std::string_view s) { return Value::Str(std::string(s)); });
    case tide::Int:
      return Put(out, GetInt(), Value::I64);
    case tide::Float:
      return Put(out, GetFloat(), Value::F64);
    case tide::Bool:
      return Put(out, GetBool(), Value::Bool);
    case tide::Byte:
      return Put(out, GetByte(), Value::U8);
    case tide::Map: {
      ValueMap m;
      if (!ReadMap(m, depth + 1)) return false;
      out = Value::Map(std::move(m));
      return true;
    }
    case tide::Bytes: {
      auto n = GetInt();
      if (!n) return false;
      return Put(out, GetBytesView(*n),
                 [](std::span<const uint8_t> b) { return Value::Blob(Bytes(b.begin(), b.end())); });
    }
    default:
      return false;
  }
}

double ByteSliceToFloat64(std::span<const uint8_t> b) {
  size_t n = std::min<size_t>(b.size(), 8);
  return std::bit_cast<double>(LoadBEUpTo8(b.data() + (b.size() - n), n));
}

}  // namespace vel

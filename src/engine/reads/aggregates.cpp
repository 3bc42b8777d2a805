/*
 * Computes the aggregates of one series over [min, max] by feeding its stored blocks through a set
 * of calculators once. GetRangeForMath prepares a MathQuery, takes the file lock, finds the start
 * block and lets Walk follow the chain, which passes rows or blob values on in time order.
 * MathQuery adds the points at both ends of the range and forwards everything to one MathCalcs, a
 * native one for numbers and bools or one working on Values for texts. Init has to come before any
 * feeding, and Finish closes the pass before it reads the results.
 */
#include "engine/reads/aggregates.h"
#include "engine/reads/read_start.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/compare.h"
#include "common/endian.h"
#include "common/errors.h"
#include "engine/blocks/block_index.h"
#include "engine/blocks/block_search.h"
#include "engine/blocks/blocks.h"
#include "engine/chains/blob.h"
#include "engine/file/rows_in_use.h"
#include "engine/reads/read_failure.h"
#include "engine/series/series.h"

namespace vel::engine {

// Rows takes a whole run in one virtual call, so the work per row inside an implementation is not
// virtual. Points must come in time order, since the integral, work time and histogram all measure
// from the point before.
class MathCalcs {
 public:
  virtual ~MathCalcs() = default;
  // Rows at their own times.
  virtual void Rows(std::span<const RowT> rows) = 0;
  // One row's value, or one value, at time t.
  virtual void Row(int64_t t, const RowT& r) = 0;
  virtual void Val(int64_t t, const Value& v) = 0;
  virtual void Results(ValueMap& m) const = 0;
};

namespace {

// Sums of durations: exact for any times, where int64 would wrap.
using Wide = __int128;

// Init tests the bits in this order, so it decides which error wins. With no decoder and max <=
// min, MathMin | MathHistogram gives SeriesIncorrectType, while MathHistogram alone gives
// DataInvalidTimeDiapason.
constexpr int64_t kBits[] = {MathMin, MathMax, MathIntegral, MathWork, MathHistogram};

// Only the difference is rounded to f64. Converting each time first would lose short steps between
// large times: near 1.7e18 neighbouring doubles are 256 apart, so two times 100 apart could become
// equal.
double Span(int64_t from, int64_t to) { return static_cast<double>(Wide{to} - from); }

// A total over the whole time axis can reach 2^64 - 1, more than the i64 of a histogram's "T"
// holds, so it is clamped instead of wrapped.
int64_t Saturated(Wide w) {
  if (w > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (w < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(w);
}

// Kept when not finite: the reply's encoder refuses it with its own text.
Value Number(double d) { return Value::F64(d); }

// Trapezoid rule over the values as f64.
struct Integral {
  // The calculators initialise this struct and Work as {min, max}, so these two fields must stay
  // first and in this order.
  int64_t min = 0, max = 0;
  bool started = false;
  int64_t start = 0, lastT = 0;
  double last = 0, sum = 0;

  void Next(int64_t t, double v) {
    if (!started) {
      last = v;
      start = lastT = t;
      started = true;
      return;
    }
    // Moves a first point from before min onto min by linear interpolation. With value 0 at time
    // 0, min 10 and value 4 at time 20, last becomes 0 + 10 * 4 / 20 = 2.
    if (start < min) {
      last += Span(start, min) * (v - last) / Span(start, t);
      start = lastT = min;
    }
    if (t > max) {
      v = last + Span(lastT, max) * (v - last) / Span(lastT, t);
      t = max;
    }
    // Value 2 at time 0 followed by 4 at time 10 adds (2 + 4) * 0.5 * 10 = 30. Two points at one
    // time add nothing, so a step in the value has no area of its own.
    sum += (last + v) * 0.5 * Span(lastT, t);
    last = v;
    lastT = t;
  }
  void Results(ValueMap& m) const {
    double avg = sum / Span(start, lastT);
    // When the range is a single instant this is 0 / 0. A not-a-number sum also ends up here, so
    // "average" is then 0 while "integral" keeps the not-a-number.
    if (std::isnan(avg)) avg = 0;
    m["integral"] = Number(sum);
    m["average"] = Number(avg);
  }
};

// Time during which the value reads true.
struct Work {
  int64_t min = 0, max = 0;
  bool started = false, state = false;
  int64_t start = 0;
  Wide work = 0;

  void Next(int64_t t, bool on) {
    if (!started) {
      start = t < min ? min : t;
      state = on;
      started = true;
      return;
    }
    // Time is added at the point that ends an interval, by the state that held during it. True at
    // 0, true at 5, false at 8, true at 10 and a close at 12 add 5, 3 and 2, so 10 in all.
    if (state) {
      const int64_t to = t > max ? max : t;
      work += Wide{to} - start;
      start = to;
      state = on;
    } else if (on) {
      // start is not moved while the state is false, so it must be set here, or the off time would
      // be counted as work.
      state = true;
      start = t;
    }
  }
  void Results(ValueMap& m) const {
    const double w = static_cast<double>(work);
    const double span = Span(min, max);
    m["work_time"] = Number(w);
    // The share is of max - min: 30 worked out of 120 gives 25. With max equal to min it is 0 / 0
    // and stays not-a-number.
    m["work_time_percent"] = Number(w / span * 100);
    m["stop_time"] = Number(static_cast<double>(max) - static_cast<double>(min) - w);
    m["stop_time_percent"] = Number(static_cast<double>(Wide{max} - min - work) / span * 100);
  }
};

// The items of a histogram in their result order: ascending by number,
// not-a-number last, equal numbers as first met.
template <class Item, class Num>
Value HistogramList(const std::vector<Item>& items, Num num) {
  if (items.empty()) return Value();
  // Sorting pairs of number and index calls num once per item and leaves the items where they are.
  std::vector<std::pair<double, size_t>> order(items.size());
  for (size_t i = 0; i < items.size(); ++i) order[i] = {num(items[i]), i};
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // Plain < is no valid ordering once a not-a-number is present, and std::stable_sort requires
    // one. Here 3, not-a-number, 1 comes out as 1, 3, not-a-number.
    return !std::isnan(a.first) && (std::isnan(b.first) || a.first < b.first);
  });
  ValueList out;
  out.reserve(items.size());
  for (const auto& [n, i] : order) {
    ValueMap item;
    item.emplace("V", items[i].Val());
    item.emplace("T", Value::I64(Saturated(items[i].total)));
    out.push_back(Value::Map(std::move(item)));
  }
  return Value::List(std::move(out));
}

// Time per value: each row's time since the one before goes to that row's
// value.
template <class Totals, class V>
struct Histogram {
  bool started = false;
  int64_t prevT = 0;
  V prev{};
  Totals totals;

  // The first point only opens an interval, and the closing point only ends one. With 5 at 0, 7 at
  // 10 and the close at 25, 5 gets 10 and 7 gets 15. A new value first met exactly at max still
  // becomes an item, with total 0.
  void Next(int64_t t, const V& x) {
    if (started) totals.Add(prev, Wide{t} - prevT);
    started = true;
    prevT = t;
    prev = x;
  }
};

// calcReturn: the results of the calculators chosen by bits, merged.
template <class H>
void Merge(ValueMap& m, int64_t bits, Value lo, Value hi, const Integral& i, const Work& w, const H& h) {
  // A bit that is not set leaves its key out of the map altogether, rather than giving it an empty
  // value.
  if (bits & MathMin) m["min"] = std::move(lo);
  if (bits & MathMax) m["max"] = std::move(hi);
  if (bits & MathIntegral) i.Results(m);
  if (bits & MathWork) w.Results(m);
  if (bits & MathHistogram) m["histogram"] = h.totals.Results();
}

// --- numbers and bools: native values, no Value per row ----------------------

template <class T>
Value Make(T x) {
  // The exact kind is kept, so a uint64_t extreme above 2^53 is not rounded through a double.
  if constexpr (std::is_same_v<T, bool>) return Value::Bool(x);
  else if constexpr (std::is_same_v<T, int8_t>) return Value::I8(x);
  else if constexpr (std::is_same_v<T, int16_t>) return Value::I16(x);
  else if constexpr (std::is_same_v<T, int32_t>) return Value::I32(x);
  else if constexpr (std::is_same_v<T, int64_t>) return Value::I64(x);
  else if constexpr (std::is_same_v<T, uint8_t>) return Value::U8(x);
  else if constexpr (std::is_same_v<T, uint16_t>) return Value::U16(x);
  else if constexpr (std::is_same_v<T, uint32_t>) return Value::U32(x);
  else if constexpr (std::is_same_v<T, uint64_t>) return Value::U64(x);
  else if constexpr (std::is_same_v<T, float>) return Value::F32(x);
  else return Number(x);
}

// Totals per distinct value in an open-addressing table of value bits;
// every not-a-number is an item of its own, as it equals nothing.
template <class T>
class NativeTotals {
 public:
  struct Item {
    T v;
    uint64_t key;
    Wide total;
    Value Val() const { return Make(v); }
  };

  void Add(T v, Wide dt) {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) {
        // The item carries key 0 but is never entered in slots_, and last_ is left alone, so it
        // cannot be taken for the value 0, whose key is 0 as well.
        items_.push_back({v, 0, dt});
        return;
      }
    }
    const uint64_t key = KeyOf(v);
    // kNone is tested first because it is no index into items_. last_ stays right when the vector
    // or the table grows, as items never change their position.
    if (last_ == kNone || items_[last_].key != key) last_ = Find(v, key);
    items_[last_].total += dt;
  }

  Value Results() const {
    // Integers above 2^53 can become equal as doubles, for example 2^53 and 2^53 + 1. They stay
    // separate items and keep the order in which they were met.
    return HistogramList(items_, [](const Item& i) { return static_cast<double>(i.v); });
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  static uint64_t KeyOf(T v) {
    // -0 and 0 are one value.
    if constexpr (std::is_same_v<T, double>) return v == 0 ? 0 : std::bit_cast<uint64_t>(v);
    else if constexpr (std::is_same_v<T, float>) return v == 0 ? 0 : std::bit_cast<uint32_t>(v);
    else return static_cast<uint64_t>(v);
  }
  // Takes the top bits of the product, as many as the table size needs: 64 slots mean a shift of
  // 58 and slots 0 to 63. The initial shift_ of 64 is not valid for this, so Find grows the empty
  // table before it calls here.
  size_t Slot(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

  uint32_t Find(T v, uint64_t key) {
    // Keeps at least half of the slots free, which is what lets the probe loop below end. The
    // first call makes 64 slots, and the 33rd item doubles them. Not-a-number items count too,
    // which only makes the table grow sooner.
    if ((items_.size() + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t s = Slot(key);; s = (s + 1) & mask) {
      // The reference stays valid across the push_back below, which changes items_ and not slots_.
      uint32_t& at = slots_[s];
      if (at == kNone) {
        at = static_cast<uint32_t>(items_.size());
        items_.push_back({v, key, 0});
        return at;
      }
      if (items_[at].key == key) return at;
    }
  }
  void Grow() {
    const size_t n = slots_.empty() ? 64 : slots_.size() * 2;
    shift_ = 64 - std::countr_zero(n);
    slots_.assign(n, kNone);
    for (uint32_t i = 0; i < items_.size(); ++i) {
      if constexpr (std::is_floating_point_v<T>) {
        // Entering these would put key 0 into the table and mix them up with the value 0.
        if (std::isnan(items_[i].v)) continue;
      }
      // The keys in the table are distinct, so the first free slot will do and no comparison is
      // needed.
      for (size_t s = Slot(items_[i].key);; s = (s + 1) & (n - 1)) {
        if (slots_[s] == kNone) {
          slots_[s] = i;
          break;
        }
      }
    }
  }

  std::vector<Item> items_;
  std::vector<uint32_t> slots_;
  int shift_ = 64;
  uint32_t last_ = kNone;  // the item added to last: runs of one value skip the table
};

// The byte order is a template parameter, so Decode does not test it for each row.
template <class T, bool BE>
class NativeCalcs final : public MathCalcs {
 public:
  NativeCalcs(const ConvertT& conv, int64_t bits, int64_t min, int64_t max)
      : conv_(conv), bits_(bits), min_(min), max_(max), integral_{min, max}, work_{min, max} {}

  void Rows(std::span<const RowT> rows) override {
    for (const RowT& r : rows) One(r.Time, Decode(r));
  }
  void Row(int64_t t, const RowT& r) override { One(t, Decode(r)); }
  void Val(int64_t t, const Value& v) override {
    RowT r;
    (void)conv_.ValToBinaryAs(v, r.Val);  // a kind rows do not take stays zero bytes
    One(t, Decode(r));
  }

  void Results(ValueMap& m) const override { Merge(m, bits_, Make(lo_), Make(hi_), integral_, work_, hist_); }

 private:
  // As the converter's decoder of the type decodes the 8 value bytes.
  static T Decode(const RowT& r) {
    // Every type fills the 8 bytes. Integers keep the low bits, so all ones read as int16_t give
    // -1, and a float is stored as an f64 and narrowed after loading.
    const uint64_t n = BE ? LoadBE64(r.Val.data()) : LoadLE64(r.Val.data());
    if constexpr (std::is_same_v<T, bool>) return n != 0;
    else if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(n);
    else if constexpr (std::is_same_v<T, float>) return static_cast<float>(std::bit_cast<double>(n));
    else return static_cast<T>(n);
  }

  void One(int64_t t, T x) {
    // The points that MathQuery adds at min and max count as inside. A value 5 held from before
    // the range therefore gives a minimum of 5 even when the rows inside are 7 and 9.
    const bool in = t >= min_ && t <= max_;
    // Comparisons with a not-a-number are false, so one never becomes an extreme.
    if ((bits_ & MathMin) && in && x < lo_) lo_ = x;
    if ((bits_ & MathMax) && in && x > hi_) hi_ = x;
    if (bits_ & MathIntegral) integral_.Next(t, static_cast<double>(x));
    if (bits_ & MathWork) work_.Next(t, x != 0);  // not-a-number reads true
    if (bits_ & MathHistogram) hist_.Next(t, x);
  }

  ConvertT conv_;
  int64_t bits_, min_, max_;
  T lo_ = std::numeric_limits<T>::max();
  // lowest() and not min(), which for floating types is the smallest positive number and would
  // hide negative maxima.
  T hi_ = std::numeric_limits<T>::lowest();
  Integral integral_;
  Work work_;
  Histogram<NativeTotals<T>, T> hist_;
};

// --- texts: CHAR rows and STRING / WSTRING values ----------------------------

class TextTotals {
 public:
  struct Item {
    Value v;
    Wide total;
    const Value& Val() const { return v; }
  };

  void Add(const Value& v, Wide dt) {
    const std::string* s = v.If<std::string>();
    // A value that holds no string is counted under the empty text and shares its item.
    const std::string_view key = s ? std::string_view(*s) : std::string_view();
    // last_ starts beyond any size, so the first call goes to the index. Later repeats of one text
    // skip the hash and the string copy that try_emplace needs.
    if (last_ < items_.size() && lastKey_ == key) {
      items_[last_].total += dt;
      return;
    }
    auto [it, added] = index_.try_emplace(std::string(key), items_.size());
    if (added) items_.push_back({v, 0});
    last_ = it->second;
    lastKey_ = key;
    items_[last_].total += dt;
  }

  Value Results() const {
    return HistogramList(items_, [](const Item& i) {
      Result<double> d = ConvertT::GetFloat(i.v);
      return d ? *d : 0.0;
    });
  }

 private:
  std::vector<Item> items_;
  std::unordered_map<std::string, size_t> index_;
  size_t last_ = std::numeric_limits<size_t>::max();
  // A copy and not a view, because the text passed to Add belongs to the caller and may be gone by
  // the next call.
  std::string lastKey_;
};

class TextCalcs final : public MathCalcs {
 public:
  TextCalcs(Decoder dec, int64_t typ, int64_t bits, int64_t min, int64_t max)
      : dec_(dec),
        char_(typ == karo::CHAR),
        bits_(bits),
        min_(min),
        max_(max),
        lo_(ConvertT::GetMaxFromType(typ)),
        hi_(ConvertT::GetMinFromType(typ)),
        integral_{min, max},
        work_{min, max} {}

  void Rows(std::span<const RowT> rows) override {
    for (const RowT& r : rows) One(r.Time, dec_(r.Val.data(), r.Val.size()));
  }
  void Row(int64_t t, const RowT& r) override { One(t, dec_(r.Val.data(), r.Val.size())); }
  void Val(int64_t t, const Value& v) override { One(t, v); }

  void Results(ValueMap& m) const override { Merge(m, bits_, lo_, hi_, integral_, work_, hist_); }

 private:
  void One(int64_t t, const Value& v) {
    if ((bits_ & (MathMin | MathMax)) && t >= min_ && t <= max_) {
      // A CHAR orders by its byte, the kind its bounds have; other texts
      // do not order at all.
      const std::string* s = v.If<std::string>();
      // The one-byte text "A" is compared as U8 65. A text of another length, or of another type,
      // goes into the comparison unchanged.
      const Value c = char_ && s && s->size() == 1 ? Value::U8(static_cast<uint8_t>((*s)[0])) : Value();
      const Value& x = c.empty() ? v : c;
      if ((bits_ & MathMin) && Less(x, lo_)) lo_ = x;
      if ((bits_ & MathMax) && More(x, hi_)) hi_ = x;
    }
    if (bits_ & MathIntegral) {
      // A text that GetFloat refuses counts as 0 in the integral, and below one that GetBool
      // refuses counts as off, so a bad text never stops the pass.
      Result<double> d = ConvertT::GetFloat(v);
      integral_.Next(t, d ? *d : 0.0);
    }
    if (bits_ & MathWork) {
      Result<bool> b = ConvertT::GetBool(v);
      work_.Next(t, b && *b);
    }
    if (bits_ & MathHistogram) hist_.Next(t, v);
  }

  Decoder dec_;
  bool char_;
  int64_t bits_, min_, max_;
  Value lo_, hi_;
  Integral integral_;
  Work work_;
  Histogram<TextTotals, Value> hist_;
};

template <class T>
std::unique_ptr<MathCalcs> Native(const ConvertT& conv, int64_t bits, int64_t min, int64_t max) {
  // The order is chosen once for the query here, from the converter, and is fixed in the
  // calculator's type afterwards.
  if (conv.Order == ByteOrder::BigEndian) return std::make_unique<NativeCalcs<T, true>>(conv, bits, min, max);
  return std::make_unique<NativeCalcs<T, false>>(conv, bits, min, max);
}

std::unique_ptr<MathCalcs> MakeCalcs(const ConvertT& conv, int64_t typ, Decoder dec, int64_t bits, int64_t min,
                                     int64_t max) {
  using namespace karo;
  switch (typ) {
    case BOOL: return Native<bool>(conv, bits, min, max);
    case SINT: return Native<int8_t>(conv, bits, min, max);
    case INT: return Native<int16_t>(conv, bits, min, max);
    case DINT: return Native<int32_t>(conv, bits, min, max);
    case LINT: return Native<int64_t>(conv, bits, min, max);
    case USINT:
    case BYTE: return Native<uint8_t>(conv, bits, min, max);
    case UINT: return Native<uint16_t>(conv, bits, min, max);
    case UDINT: return Native<uint32_t>(conv, bits, min, max);
    case ULINT: return Native<uint64_t>(conv, bits, min, max);
    case REAL: return Native<float>(conv, bits, min, max);
    case LREAL: return Native<double>(conv, bits, min, max);
    // Takes every type code not listed above. dec can be called here, since Init refuses a type
    // without a decoder before it makes calculators.
    default: return std::make_unique<TextCalcs>(dec, typ, bits, min, max);
  }
}

}  // namespace

// --- the query ---------------------------------------------------------------

MathQuery::MathQuery() = default;
// Defined here because the unique_ptr needs the complete MathCalcs to delete it, and the header
// only declares that class.
MathQuery::~MathQuery() = default;

Error MathQuery::Init(const ConvertT& conv, int64_t typ, int64_t min, int64_t max, int64_t algorithm) {
  const Decoder dec = conv.GetConverter(typ);
  int64_t bits = 0;
  for (int64_t b : kBits) {
    if (!(algorithm & b)) continue;
    if (b == MathHistogram && max <= min) return errs::DataInvalidTimeDiapason;
    if (!dec) return errs::SeriesIncorrectType;
    bits |= b;
  }
  // Nothing is changed before this point, so an Init that fails leaves the object as it was. From
  // here on all state of an earlier pass is dropped.
  conv_ = conv;
  min_ = min;
  max_ = max;
  start_ = last_ = Held{};
  given_ = closed_ = finished_ = false;
  calcs_.reset();
  if (bits == 0) return {};
  calcs_ = MakeCalcs(conv, typ, dec, bits, min, max);
  // A blob series has no row bytes: its value before any is the empty text.
  Result<uint8_t> cls = ValidSeriesType(typ);
  if (cls && *cls == ClassBlob) {
    // Gives the decoder a real address to go with the length 0, instead of a null pointer.
    static constexpr uint8_t kNothing = 0;
    start_.val = dec(&kNothing, 0);
    start_.isValue = true;
  }
  return {};
}

// isValue says which half of a Held is current. The other half may still carry an older row or
// value and must not be read.
void MathQuery::Give(int64_t t, const Held& h) {
  if (!calcs_) return;
  if (h.isValue) calcs_->Val(t, h.val);
  else calcs_->Row(t, h.row);
}

// Relies on last_ being set: both feeders store it after each Enter that returns true, so given_
// implies a last row or value.
void MathQuery::Close() {
  Give(max_, last_);
  closed_ = true;
}

bool MathQuery::Enter(int64_t t) {
  if (t > max_) {
    // With nothing given yet, closed_ stays false and Finish can still use the start value. For
    // the range [10, 20] and rows at 5 and 25, the value from 5 is given at 10 and again at 20.
    if (given_) Close();
    return false;
  }
  if (!given_) {
    Give(min_, start_);
    given_ = true;
  }
  return true;
}

bool MathQuery::FeedRows(std::span<const RowT> rows) {
  const size_t n = rows.size();
  size_t i = 0;
  // With min 10, max 20 and rows at 5, 12, 15 and 25, the row at 5 becomes the start and is given
  // at time 10. Those at 12 and 15 go out as one run and 15 is held as last. The row at 25 then
  // closes the range with it at 20 and ends the pass.
  while (i < n) {
    if (closed_) return false;
    const int64_t t = rows[i].Time;
    // Each such row replaces the one before, so the latest at or before min wins, and a row
    // exactly at min serves as the start instead of being given twice.
    if (t <= min_) {
      start_.row = rows[i];
      start_.isValue = false;
      ++i;
      continue;
    }
    if (!Enter(t)) return false;
    size_t j = i + 1;
    while (j < n && rows[j].Time > min_ && rows[j].Time <= max_) ++j;
    if (calcs_) calcs_->Rows(rows.subspan(i, j - i));
    // Copied, as the closing row may be due only after the caller has let go of the block these
    // rows lie in.
    last_.row = rows[j - 1];
    last_.isValue = false;
    i = j;
  }
  return !closed_;
}

bool MathQuery::FeedValue(int64_t t, Value v) {
  if (closed_) return false;
  if (t <= min_) {
    start_.val = std::move(v);
    start_.isValue = true;
    return true;
  }
  if (!Enter(t)) return false;
  // Has to come before the move below, which empties v.
  if (calcs_) calcs_->Val(t, v);
  last_.val = std::move(v);
  last_.isValue = true;
  return true;
}

ValueMap MathQuery::Finish() {
  if (!finished_ && !closed_) {
    if (given_) {
      Close();
    } else {
      // This branch does not set closed_, so finished_ is what keeps a second call from feeding
      // these two points again.
      Give(min_, start_);
      Give(max_, start_);
    }
  }
  finished_ = true;
  return Results();
}

ValueMap MathQuery::Results() const {
  ValueMap m;
  if (calcs_) calcs_->Results(m);
  return m;
}

// --- the walk over the blocks --------------------------------------------------

namespace {

constexpr std::string_view kMath = "math: ";

// Needs the file lock held by the caller. Blocks wholly before min are only remembered, and each
// replaces the one noted before it, because just the last can supply the start value.
class Walk {
 public:
  Walk(BlocksT& blocks, MathQuery& q, Decoder dec, int64_t id, int64_t max, const Deadline& ctx)
      : blocks_(blocks), q_(q), dec_(dec), id_(id), max_(max), ctx_(ctx) {}

  // From the block at off to the end of the range; the error ends it.
  Error Run(int64_t off, uint8_t cls, int64_t min) {
    Result<int64_t> size = blocks_.File().Stat();
    if (!size) return size.error();
    // A chain cannot hold more blocks than the file, so a longer walk means the links form a loop.
    // A file of 1000 bytes with blocks of 100 gives 11.
    const int64_t bound = *size / blocks_.GetBlockSize() + 1;
    for (int64_t steps = 0; off != -1; ++steps) {
      if (Error e = ctx_.Err()) return e;
      if (steps > bound) return errs::BaseBlockDataCorrupt;
      Result<RowBlockPtr> hb = blocks_.GetBlockInfoByOffset(off, id_, BlockAccess::Writer);
      if (!hb) return hb.error();
      const BlockHeaderView h = ViewHeader(**hb);
      if (h.Id != id_ || h.Delete != 0) return errs::BaseBlockDataCorrupt;
      if (h.Class != cls) return errs::DataClassMissMatch;
      if (cls == ClassBlob) {
        // Value by value: from a value's first chunk to the next one's; the
        // last value at or before min is read only once it is needed.
        if (h.Offset == 0 || BlobChunkNumber(h.Offset) != 1) {
          // A later chunk as the start: its value, through chunk 1 (which
          // its Max names), may be the one before min.
          off = steps == 0 && h.Offset != 0 && h.Max > 0 ? h.Max : h.NextBlock;
          continue;
        }
        if (h.Min <= min) {
          before_ = *hb;
          // The Max of a first chunk leads to the next value's first chunk, or is not positive at
          // the end, so the other chunks of a passed value are not visited.
          off = h.Max > 0 ? h.Max : -1;
          continue;
        }
        // The start value has to reach the query before the first value after min, or it would
        // come too late to be given at min.
        if (Error e = FeedBefore()) return e;
        if (h.Min > max_) break;
        Result<BlobValue> v = GetBlobValue(blocks_, *hb, dec_, BlockAccess::Writer);
        if (!v) return v.error();
        off = v->Next;
        if (!q_.FeedValue(v->Time, std::move(v->Val))) break;
        continue;
      }
      if (!RowsFollow(beforeRows_, h)) return errs::BaseBlockDataCorrupt;
      beforeRows_ = h;
      // A block noted in rowsBefore_ may still be waiting at this point, and the call after the
      // loop reads it.
      if (h.Min > max_) break;
      // A later read from a time inside it starts here without a walk.
      if (h.Offset > 0 && h.NextBlock != -1) blocks_.Directory().Add(id_, h.Min, off);
      // A block wholly before min only carries the start value, which a
      // later block of rows at or before min replaces: its rows are read
      // once the next block shows they are needed.
      if (h.Offset > 0 && h.Max < min) {
        rowsBefore_ = off;
        off = h.NextBlock;
        continue;
      }
      // With min 100 and blocks [0, 40], [50, 90] and [95, 120], the last holds a row at or before
      // min, so neither earlier block is read. Were it [105, 120], the block [50, 90] would be
      // read first for its last row.
      if (h.Offset > 0 && h.Min <= min) rowsBefore_ = -1;
      if (Error e = FeedRowsBefore()) return e;
      bool more = false;  // Release builds cannot prove FeedRowsAt sets it
      if (Error e = FeedRowsAt(off, more)) return e;
      if (!more) break;
    }
    // Covers a chain that ended, or went past max, with a block or value still noted. The series
    // has one class, so at most one of the two calls has work to do.
    if (Error e = FeedRowsBefore()) return e;
    return FeedBefore();
  }

 private:
  // The rows of the block at off; off becomes its next link.
  Error FeedRowsAt(int64_t& off, bool& more) {
    Result<RowBlockPtr> fb = blocks_.GetBlockFullData(off, id_, BlockAccess::Writer);
    if (!fb) return fb.error();
    // Must live until the rows are fed and the link is read, since the span points straight into
    // the block.
    BlockReadGuard g(**fb);
    const RowBlockT& b = **fb;
    more = q_.FeedRows(std::span<const RowT>(b.Rows.data(), static_cast<size_t>(RowsInUse(b))));
    off = b.NextBlock;
    return {};
  }

  // The block of rows before min passed over last, when it is needed.
  Error FeedRowsBefore() {
    if (rowsBefore_ == -1) return {};
    // A local offset, so the walk's own position is not moved. more is ignored because rows before
    // min cannot end the pass.
    int64_t off = rowsBefore_;
    rowsBefore_ = -1;
    bool more;
    return FeedRowsAt(off, more);
  }

  // The blob value at or before min, when one was passed over.
  Error FeedBefore() {
    if (!before_) return {};
    Result<BlobValue> v = GetBlobValue(blocks_, before_, dec_, BlockAccess::Writer);
    // Cleared even when the read failed, so the value is tried once and the block is released.
    before_.reset();
    if (!v) return v.error();
    q_.FeedValue(v->Time, std::move(v->Val));
    return {};
  }

  BlocksT& blocks_;
  MathQuery& q_;
  Decoder dec_;
  int64_t id_, max_;
  const Deadline& ctx_;
  RowBlockPtr before_;
  BlockHeaderView beforeRows_;  // the rows block walked last
  int64_t rowsBefore_ = -1;
};

}  // namespace

MathResult GetRangeForMath(BlocksT& blocks, const ConvertT& conv, int64_t typ, int64_t id, int64_t min,
                           int64_t max, int64_t algorithm, const Deadline& ctx) {
  MathQuery q;
  // Runs before the lock is taken, so a wrong type or range is refused without waiting for the
  // file.
  if (Error e = q.Init(conv, typ, min, max, algorithm)) return {std::nullopt, e};
  LockGuard lk(blocks.FileLock());
  const BlockIndexPtr idx = blocks.Index().Load(id);
  if (!idx) return {q.Results(), errs::SeriesIndexNotFound};
  const auto [imin, imax] = idx->Read([](const BlockIndexFields& f) { return std::pair(f.Min, f.Max); });
  // Uses Results and not Finish, so nothing is fed. For a series that ends at 50 and the range
  // [60, 70], the last stored value is not carried into the range.
  if (imin > max || imax < min) return {q.Results(), {}};
  Result<int64_t> start = ReadStart(blocks, id, min, ctx);
  if (!start) return {std::nullopt, ContextError(start.error(), ctx, kMath)};
  // Init let only a mask without a known bit pass a type the table refuses.
  Result<uint8_t> cls = ValidSeriesType(typ);
  if (!cls) return {q.Finish(), {}};
  Walk w(blocks, q, conv.GetConverter(typ), id, max, ctx);
  if (Error e = w.Run(*start, *cls, min)) {
    // An ended context gives no result.
    if (TimedOut(e)) return {std::nullopt, ContextError(e, ctx, kMath)};
    // The pass is not closed here, so the time from the last row read up to max is not counted.
    return {q.Results(), e};
  }
  return {q.Finish(), {}};
}

// --- JSON ----------------------------------------------------------------------

void WriteMathResult(JsonWriter& w, const ValueMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    const ValueList* items = k == "histogram" ? v.IfList() : nullptr;
    if (!items) {
      w.WriteValue(v);
      continue;
    }
    w.BeginArray();
    for (const Value& item : *items) {
      const ValueMap* im = item.IfMap();
      if (!im) {
        w.WriteValue(item);
        continue;
      }
      w.BeginObject();
      // The keys are named in a fixed order because the map's own byte order would put "T" first.
      for (std::string_view key : {"V", "T"}) {
        if (auto it = im->find(key); it != im->end()) {
          w.Key(key);
          w.WriteValue(it->second);
        }
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace vel::engine

/*
 * Keeps one base's properties and run-time state, and moves them between memory, the stored
 * record, JSON, the open engine and the event hub. A value map is decoded into plain properties,
 * from which a BaseT can be built; empty fields are filled at open, and a write-back turns a
 * snapshot into a field map for the store. Status bits live apart from the properties in an atomic
 * word and are merged in when a full copy is made. Methods copy what they need under the
 * properties lock and release it before calling the store or the engine.
 */
#include "engine/base/base.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

#include "common/bits.h"
#include "common/data_size.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/event_hub.h"
#include "common/path.h"
#include "common/random_id.h"
#include "engine/base/engine_options.h"
#include "engine/blocks/block_index.h"
#include "engine/file/base_files.h"
#include "store/project.h"
#include "store/requests.h"

namespace vel::engine {

// --- the process default size limit ---

namespace {

// A function-local static is built on the first call, so the setting can be used even while other
// globals are still being initialised.
std::mutex& SizeDBMutex() {
  static std::mutex mu;
  return mu;
}

std::string& SizeDBText() {
  static std::string text(kDefaultSizeDB);
  return text;
}

}  // namespace

// The returned string is copied before the guard releases the mutex, so a concurrent SetSizeDB
// cannot change it midway.
std::string SizeDB() {
  std::lock_guard lk(SizeDBMutex());
  return SizeDBText();
}

std::string DefaultDbSize(const EngineEnv& env) {
  return env.defaultDbSize.empty() ? std::string(kDefaultSizeDB) : env.defaultDbSize;
}

// Parsing serves as the check alone: the number is dropped and the text is stored as written, to
// be parsed again where a limit is needed. It runs before the lock is taken.
Error SetSizeDB(std::string_view text) {
  if (auto r = ParseSizeLimit(text); !r) return r.error();
  std::lock_guard lk(SizeDBMutex());
  SizeDBText() = std::string(text);
  return {};
}

Result<int64_t> ParseSizeLimit(std::string_view text) {
  ByteSize b;
  if (Error e = b.UnmarshalText(text)) return e;
  // ByteSize counts in unsigned 64 bits, so without this test 2^63 bytes would turn into a
  // negative limit in the cast below.
  if (b.value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return errs::BaseIncorrectSize;
  return static_cast<int64_t>(b.value);
}

Result<int64_t> ParseBaseSizeLimit(std::string_view text, int64_t dataSize) {
  Result<int64_t> limit = ParseSizeLimit(text);
  if (!limit) return limit;
  // A row count that is zero, negative or above kMaxDataSize is measured as the default, so
  // BlockSizeOf gets a usable number here.
  const int64_t rows = dataSize > 0 && dataSize <= kMaxDataSize ? dataSize : kDefaultDataSize;
  // Dividing the limit avoids the overflow that multiplying the block size could cause. If a block
  // took 1000 bytes, 4999 / 5 = 999 would be refused and 5000 / 5 = 1000 accepted.
  if (*limit / kMinBaseBlocks < BlockSizeOf(rows)) return errs::BaseIncorrectSize;
  return limit;
}

// --- the record's forms ---

namespace {

using store::FieldInfo;

// The field table passes records as untyped pointers, so r must point to a BasePropsT. The map is
// built by hand to leave LifeTime out of the stored form.
Value LoopingValue(const void* r) {
  const LoopingT& l = static_cast<const BasePropsT*>(r)->Looping;
  ValueMap m;
  m.emplace("type", Value::U8(l.Type));
  m.emplace("lt", Value::Str(l.Lt));
  return Value::Map(std::move(m));
}

// An unset optional becomes an empty Value, which Take later reads as a missing key, so absence
// survives a round trip.
Value TransitValue(const void* r) {
  const auto& t = static_cast<const BasePropsT*>(r)->TransitValues;
  return t ? Value::Map(*t) : Value();
}

}  // namespace

std::span<const FieldInfo> BasePropsT::Fields() {
  using store::Field;
  // The table is static because the returned span merely points at it. Looping and TransitValues
  // have hand-written entries with their own conversion functions; the other fields are described
  // by their member pointer.
  static constexpr FieldInfo f[] = {
      Field<&BasePropsT::Uid>("Uid", "uid"),
      Field<&BasePropsT::Name>("Name", "name"),
      Field<&BasePropsT::Comment>("Comment", "comment"),
      Field<&BasePropsT::Path>("Path", "path"),
      Field<&BasePropsT::DataSize>("DataSize", "data_size"),
      Field<&BasePropsT::StatusFlag>("StatusFlag", "status"),
      // Declared order inside, where a map would come out sorted.
      FieldInfo{"Looping", "looping", "looping", &LoopingValue, nullptr,
                [](JsonWriter& w, const void* r) { WriteJson(w, static_cast<const BasePropsT*>(r)->Looping); }},
      Field<&BasePropsT::DbSize>("DbSize", "db_size"),
      Field<&BasePropsT::UseIndexCache>("UseIndexCache", "use_index_cache"),
      Field<&BasePropsT::IndexCacheSize>("IndexCacheSize", "index_cache_size"),
      Field<&BasePropsT::FsType>("FsType", "fs_type"),
      Field<&BasePropsT::AutoAddSeries>("AutoAddSeries", "auto_add_series"),
      Field<&BasePropsT::AutoSave>("AutoSave", "auto_save"),
      Field<&BasePropsT::AutoSaveDuration>("AutoSaveDuration", "auto_save_duration"),
      Field<&BasePropsT::AutoSaveInterval>("AutoSaveInterval", "auto_save_interval"),
      FieldInfo{"TransitValues", "transit_values", "transit_values", &TransitValue},
  };
  return f;
}

void WriteJson(JsonWriter& w, const BasePropsT& p) { store::WriteRecord(w, p); }

namespace {

Error BadField(std::string_view key) {
  return Error::Text("base record: invalid value for \"" + std::string(key) + "\"");
}

// An integer of any width, or an integral float in [lo, hi].
bool IntOf(const Value& v, int64_t lo, int64_t hi, int64_t& out) {
  int64_t n = 0;
  bool ok = std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // bool counts as an integral type in C++, so it has to be turned away before the next
        // branch, or true would be taken as 1.
        if constexpr (std::is_same_v<T, bool>) {
          return false;
        } else if constexpr (std::is_integral_v<T>) {
          if constexpr (std::is_unsigned_v<T>) {
            // A larger unsigned value would come out negative after the cast and could then pass
            // the range check.
            if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
          }
          n = static_cast<int64_t>(x);
          return true;
        } else if constexpr (std::is_floating_point_v<T>) {
          // 2^63 itself is out of range; every smaller integral double fits.
          if (!std::isfinite(x) || x != std::trunc(x) || x < -0x1p63 || x >= 0x1p63) return false;
          // The checks above make this cast exact: 200.0 becomes 200, while 200.5, NaN and
          // infinity have already been refused. Casting an out-of-range double would be undefined
          // behaviour.
          n = static_cast<int64_t>(x);
          return true;
        } else {
          return false;
        }
      },
      v.storage());
  // The caller's variable is written after every check has passed, so a refused value leaves it as
  // it was.
  if (!ok || n < lo || n > hi) return false;
  out = n;
  return true;
}

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The value under key, or null when the key is missing or null.
const Value* Find(const ValueMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() || it->second.empty() ? nullptr : &it->second;
}

// The Take overloads share one contract: a missing or null key is a success that leaves out
// untouched, and a value of the wrong kind gives an error naming the key. The type of out selects
// the overload.
Error Take(const ValueMap& m, std::string_view key, std::string& out) {
  const Value* v = Find(m, key);
  if (!v) return {};
  const std::string* s = v->If<std::string>();
  if (!s) return BadField(key);
  out = *s;
  return {};
}

Error Take(const ValueMap& m, std::string_view key, bool& out) {
  const Value* v = Find(m, key);
  if (!v) return {};
  const bool* b = v->If<bool>();
  if (!b) return BadField(key);
  out = *b;
  return {};
}

Error Take(const ValueMap& m, std::string_view key, int64_t& out) {
  const Value* v = Find(m, key);
  if (v && !IntOf(*v, kI64Min, kI64Max, out)) return BadField(key);
  return {};
}

Error Take(const ValueMap& m, std::string_view key, LoopingT& out) {
  const Value* v = Find(m, key);
  if (!v) return {};
  const ValueMap* l = v->IfMap();
  if (!l) return BadField(key);
  // The type is decoded into a wide local first, so 256 is refused by the range check instead of
  // wrapping to 0 in the 8-bit field. Starting from out.Type keeps the present value when "type"
  // is absent.
  int64_t typ = out.Type;
  if (const Value* t = Find(*l, "type"); t && !IntOf(*t, 0, 255, typ)) return BadField(key);
  // An error inside the nested map is reported under the outer key, so the message names "looping"
  // and not "lt".
  if (Take(*l, "lt", out.Lt)) return BadField(key);
  out.Type = static_cast<uint8_t>(typ);
  return {};
}

Error Take(const ValueMap& m, std::string_view key, std::optional<ValueMap>& out) {
  const Value* v = Find(m, key);
  if (!v) return {};
  const ValueMap* t = v->IfMap();
  if (!t) return BadField(key);
  out = *t;
  return {};
}

}  // namespace

Result<BasePropsT> BasePropsFromMap(const ValueMap& m) {
  BasePropsT p;
  // Braced lists run in order: the first bad key in declared order wins.
  const Error bad[] = {
      Take(m, "uid", p.Uid),
      Take(m, "name", p.Name),
      Take(m, "comment", p.Comment),
      Take(m, "path", p.Path),
      Take(m, "data_size", p.DataSize),
      Take(m, "status", p.StatusFlag),
      Take(m, "looping", p.Looping),
      Take(m, "db_size", p.DbSize),
      Take(m, "use_index_cache", p.UseIndexCache),
      Take(m, "index_cache_size", p.IndexCacheSize),
      Take(m, "fs_type", p.FsType),
      Take(m, "auto_add_series", p.AutoAddSeries),
      Take(m, "auto_save", p.AutoSave),
      Take(m, "auto_save_duration", p.AutoSaveDuration),
      Take(m, "auto_save_interval", p.AutoSaveInterval),
      Take(m, "transit_values", p.TransitValues),
  };
  // Every key has been decoded by now, even after a bad one. The half-filled record is dropped
  // when an error is returned.
  for (const Error& e : bad)
    if (e) return e;
  return p;
}

void WriteJson(JsonWriter& w, const UnitStat& u) {
  w.BeginObject();
  w.Key("total");
  w.Uint(u.Total);
  w.Key("free");
  w.Uint(u.Free);
  w.Key("used");
  w.Uint(u.Used);
  w.Key("usedPercent");
  w.Double(u.UsedPercent);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const BaseStatT& s) {
  w.BeginObject();
  w.Key("BaseSize");
  w.Int(s.BaseSize);
  w.Key("Series");
  w.Int(s.Series);
  w.Key("DiskStat");
  WriteJson(w, s.DiskStat);
  w.Key("MemStat");
  WriteJson(w, s.MemStat);
  w.EndObject();
}

StatSources DefaultStatSources() {
  return StatSources{
      [](const std::string& folder) { return DiskUsage(folder); },
      [] { return ReadMemInfo(); },
      [] { return std::chrono::steady_clock::now(); },
  };
}

// --- BaseT ---

BaseT::BaseT(BasePropsT props)
    : props_(std::move(props)), status_(props_.StatusFlag), sources_(DefaultStatSources()) {
  // status_ could take its bits from props_ because props_ is declared earlier in the class and so
  // initialised first. Zeroing the copy leaves status_ as the one place that holds them.
  props_.StatusFlag = 0;
  NewConverter();
}

void BaseT::NewConverter() {
  // Any ConvOrder other than 1 gives big-endian. Changing ConvOrder has no effect on the converter
  // until this runs again.
  Converter = ConvertT(ConvOrder == 1 ? ByteOrder::LittleEndian : ByteOrder::BigEndian);
}

BasePropsT BaseT::Props() const {
  BasePropsT p;
  {
    std::lock_guard lk(propsMX_);
    p = props_;
  }
  // The status is read after the properties lock is released, so it may be slightly newer than the
  // other fields.
  p.StatusFlag = GetStatus();
  return p;
}

// Each getter locks separately, so two calls in a row can straddle a change. Use Props, or Stem
// for path and name, when values must belong together.
std::string BaseT::Uid() const { return Read(&BasePropsT::Uid); }
std::string BaseT::Name() const { return Read(&BasePropsT::Name); }
std::string BaseT::Path() const { return Read(&BasePropsT::Path); }
int64_t BaseT::DataSize() const { return Read(&BasePropsT::DataSize); }
std::string BaseT::DbSize() const { return Read(&BasePropsT::DbSize); }
std::string BaseT::FsType() const { return Read(&BasePropsT::FsType); }
bool BaseT::AutoAddSeries() const { return Read(&BasePropsT::AutoAddSeries); }
bool BaseT::AutoSave() const { return Read(&BasePropsT::AutoSave); }
std::string BaseT::AutoSaveDuration() const { return Read(&BasePropsT::AutoSaveDuration); }
std::string BaseT::AutoSaveInterval() const { return Read(&BasePropsT::AutoSaveInterval); }
bool BaseT::UseIndexCache() const { return Read(&BasePropsT::UseIndexCache); }
int64_t BaseT::IndexCacheSize() const { return Read(&BasePropsT::IndexCacheSize); }
LoopingT BaseT::Looping() const { return Read(&BasePropsT::Looping); }

std::string BaseT::Stem() const {
  // Path and name are read under one lock, so the stem never mixes an old folder with a new name.
  // A cleaned path "/data" and the name "b1" give "/data/b1".
  std::lock_guard lk(propsMX_);
  return CleanPath(props_.Path) + "/" + props_.Name;
}

// --- status ---

void BaseT::SetEnv(const EngineEnv& env) {
  // A null hub keeps one given earlier through SetEventHub, whereas the three settings below are
  // overwritten in any case.
  if (env.hub) hub_ = env.hub;
  mainPath_ = env.mainPath;
  store_ = env.store;
  dbSize_ = DefaultDbSize(env);
}

void BaseT::SendLocked(int64_t sessionKey) {
  if (sessionKey == NO_ONE || !hub_) return;
  // Name() takes the properties lock while statusMX_ is held. Code holding the properties lock,
  // such as a function passed to Edit, must therefore not change the status, or the two could
  // deadlock.
  EventPayload ev = MakeBaseStatusEvent(Name(), status_.load(std::memory_order_relaxed));
  if (sessionKey == ALL) hub_->Publish(event::BaseStatus, std::move(ev));
  else hub_->Send(event::BaseStatus, std::move(ev), sessionKey);
}

void BaseT::SetStatus(int bit, int64_t sessionKey) {
  std::lock_guard lk(statusMX_);
  // A separate load and store suffice because the methods that change the word hold statusMX_. The
  // release store pairs with the lock-free acquire load in GetStatus. With status 1, setting bit 3
  // gives 9. The event goes out even if the bit was already set.
  status_.store(SetBit(status_.load(std::memory_order_relaxed), bit), std::memory_order_release);
  SendLocked(sessionKey);
}

void BaseT::ClearStatus(int bit, int64_t sessionKey) {
  std::lock_guard lk(statusMX_);
  status_.store(ClearBit(status_.load(std::memory_order_relaxed), bit), std::memory_order_release);
  SendLocked(sessionKey);
}

bool BaseT::IsStatus(int bit) const {
  std::lock_guard lk(statusMX_);
  return GetBit(status_.load(std::memory_order_relaxed), bit);
}

void BaseT::ResetStatus() {
  std::lock_guard lk(statusMX_);
  status_.store(0, std::memory_order_release);
}

// Under statusMX, so that a status read here is never published after a
// newer one.
void BaseT::SendBaseStatus() {
  std::lock_guard lk(statusMX_);
  SendLocked(ALL);
}

void BaseT::SendBaseStatusSingle(int64_t sessionKey) {
  if (sessionKey == ALL || sessionKey == NO_ONE) return;
  std::lock_guard lk(statusMX_);
  SendLocked(sessionKey);
}

// --- write-back ---

Error BaseT::Update() {
  std::lock_guard serial(updateMX_);
  bool hadUid;
  std::string madeUid;
  BasePropsT snap;
  {
    std::lock_guard lk(propsMX_);
    hadUid = !props_.Uid.empty();
    // The new uid enters the record and the snapshot under the same lock, and madeUid remembers it
    // in case the write fails.
    if (!hadUid) props_.Uid = madeUid = GenSUid("s");
    snap = props_;
  }
  // The StatusFlag kept in props_ is unused, so the live bits are put into the snapshot before it
  // becomes the field map.
  snap.StatusFlag = GetStatus();

  ValueMap fields = store::RecordToMap(store::DocRef(snap));
  if (hadUid) fields.erase("uid");
  store::UpdateT req = store_ && store_->DB ? store_->DB->NewUpdate() : store::UpdateT();
  Error e = req.To("bases")
                .PKs({snap.Name})
                .FieldSet(std::move(fields))
                .Strict(false)
                .Transaction(true)
                .Replace({"looping", "transit_values"})
                .Update();
  if (e && !madeUid.empty()) {
    std::lock_guard lk(propsMX_);
    // The properties were unlocked during the store request, so the uid is cleared only if it is
    // still the one made here; one set meanwhile through Edit stays.
    if (props_.Uid == madeUid) props_.Uid.clear();
  }
  return e;
}

// --- setters ---

Error BaseT::SetDuration(std::string BasePropsT::*field, std::string_view text) {
  // The parsed duration is discarded and the text is kept as written. The member pointer lets both
  // duration setters share this check.
  if (auto d = ParseDuration(text); !d) return Error::Join({errs::IncorrectNewBaseProperties, d.error()});
  std::lock_guard lk(propsMX_);
  props_.*field = std::string(text);
  return {};
}

Error BaseT::SetAutoSaveDuration(std::string_view text) {
  return SetDuration(&BasePropsT::AutoSaveDuration, text);
}

Error BaseT::SetAutoSaveInterval(std::string_view text) {
  return SetDuration(&BasePropsT::AutoSaveInterval, text);
}

Error BaseT::SetDbSize(std::string_view text) {
  if (text.empty()) return errs::BaseIncorrectSize;
  Result<int64_t> limit = ParseBaseSizeLimit(text, DataSize());
  if (!limit) return limit.error();
  // Held to the end so that two calls cannot both compare with the same old size and then apply
  // their limits in mixed order.
  std::lock_guard serial(sizeMX_);
  const int64_t current = Size();
  // Lowering the limit or keeping it needs no disk space, so the disk is queried for a larger one
  // alone.
  if (*limit > current) {
    StatSources src;
    {
      std::lock_guard lk(statsMX_);
      // Copying the sources lets the disk query below run without holding the statistics lock.
      src = sources_;
    }
    // Just the increase has to fit, not the whole limit: going from 4 GiB to 10 GiB gives a growth
    // of 6 GiB. A negative current size counts as 0.
    const uint64_t growth = static_cast<uint64_t>(*limit) - static_cast<uint64_t>(current < 0 ? 0 : current);
    const uint64_t free = src.disk(CleanPath(Path())).Free();
    if (free < growth || free < kMinFreeDisk) return errs::BaseNoFreeDiskSpace;
  }
  // The copied reference keeps the engine object alive through the call below, even if ClearDb
  // runs meanwhile.
  EngineRef eng = EngineNow();
  if (eng.link && !eng.link->IsClose()) eng.link->SetSizeLimit(*limit);
  SetSize(*limit);
  return {};
}

// --- fill at open ---

namespace {

// The absolute, cleaned form of p (a relative p against the working folder).
Result<std::string> AbsPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  std::vector<char> buf(4096);
  // getcwd reports ERANGE when the buffer is too small, so it doubles from 4096 and tries again.
  // Once it has grown past 1 MiB, or on another error, the loop gives up.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return Error::Errno(errno, "getwd");
    buf.resize(buf.size() * 2);
  }
  return CleanPath(std::string(buf.data()) + "/" + p);
}

bool UnderMain(std::string_view path) { return path.starts_with("./") || path.starts_with("db/"); }

}  // namespace

Error BaseT::MakePathAbsolute() {
  std::string path = Path();
  // An absolute path matches neither prefix, so repeated calls, such as those from GetInfo, return
  // here after the first success.
  if (!UnderMain(path)) return {};
  // The two parts are joined without adding a separator: "/srv/" and "db/x" give "/srv/db/x". An
  // empty main folder leaves the path relative, and AbsPath then uses the working folder.
  Result<std::string> abs = AbsPath(mainPath_ + path);
  if (!abs) return abs.error();
  std::lock_guard lk(propsMX_);
  // Only the form read above is replaced: a concurrent rewrite gives the same.
  if (props_.Path == path) props_.Path = std::move(*abs);
  return {};
}

void BaseT::FillFsType() {
  std::lock_guard lk(propsMX_);
  if (props_.FsType.empty()) props_.FsType = kDefaultFsType;
}

Error BaseT::FillDbSize() {
  std::string text;
  {
    std::lock_guard lk(propsMX_);
    if (props_.DbSize.empty()) props_.DbSize = dbSize_;
    // The text is copied out so that parsing runs without the properties lock. If parsing fails,
    // DbSize keeps its text and Size its old number.
    text = props_.DbSize;
  }
  Result<int64_t> limit = ParseSizeLimit(text);
  if (!limit) return limit.error();
  SetSize(*limit);
  return {};
}

void BaseT::FillDataSize() {
  std::lock_guard lk(propsMX_);
  if (props_.DataSize == 0) props_.DataSize = kDefaultDataSize;
}

Error BaseT::FillOpenDefaults() {
  // A failure here stops the later fills, so the file system type, size limit and row count stay
  // as they were.
  if (Error e = MakePathAbsolute()) return e;
  FillFsType();
  if (Error e = FillDbSize()) return e;
  FillDataSize();
  return {};
}

// --- statistics ---

namespace {

int64_t FileSize(const std::string& path) {
  struct stat st;
  // A file that is missing, cannot be examined or is not a regular file adds 0 to the total
  // instead of failing the statistics.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

uint64_t SatSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void BaseT::SetStatSources(StatSources s) {
  std::lock_guard lk(statsMX_);
  sources_ = std::move(s);
}

Result<BaseStatT> BaseT::GetInfo() {
  if (Error e = MakePathAbsolute()) return e;
  std::string path, name, fsType;
  {
    // One lock covers the three values, so the file list and the stem below describe the same
    // base.
    std::lock_guard lk(propsMX_);
    path = CleanPath(props_.Path);
    name = props_.Name;
    fsType = props_.FsType;
  }
  const std::string stem = path + "/" + name;
  int64_t size = 0;
  for (const std::string& f : BaseFilePaths(path, name, kFileSized, fsType)) size += FileSize(f);

  // The engine's count is read outside the statistics lock: it takes the
  // engine's own locks.
  std::optional<int64_t> openCount;
  if (EngineRef eng = EngineNow(); eng.link && !eng.link->IsClose()) openCount = eng.link->SeriesLen();

  std::lock_guard lk(statsMX_);
  if (!stat_) stat_.emplace();
  BaseStatT& s = *stat_;
  if (openCount) {
    seriesCount_ = *openCount;
  } else if (seriesCount_ == 0) {
    // With no open engine and a count of 0, the file is consulted on each call. A failed check or
    // read leaves the count at 0 for a later call to try again.
    Result<bool> has = IsExistsFile(stem + ".srd");
    if (has.ok() && *has) {
      Result<int64_t> n = SeriesCount(stem);
      if (n.ok()) seriesCount_ = *n;
    }
  }

  const auto now = sources_.now();
  // The flag forces the first scan, since the default time point could lie less than a period
  // before now. The time is stamped before the query, so a failed query also waits out the period.
  if (!diskScanned_ || now - s.diskScan > kDiskScanPeriod) {
    diskScanned_ = true;
    s.diskScan = now;
    const DiskUsage du = sources_.disk(path);
    if (du.blockSize != 0) {
      s.DiskStat.Total = du.Size();
      s.DiskStat.Free = du.Available();
      s.DiskStat.Used = du.Used();
      // The base is used plus available space, not the total, because reserved blocks belong to
      // neither. With 100 units in total, 50 used and 45 available, this gives 50 / 95, about 52.6
      // percent.
      s.DiskStat.UsedPercent = Percent(s.DiskStat.Used, s.DiskStat.Used + s.DiskStat.Free);
    }
  }
  if (Result<MemInfo> m = sources_.mem(); m.ok()) {
    s.MemStat.Total = m->MemTotal;
    s.MemStat.Free = m->MemFree;
    // Memory the kernel can reclaim is not counted as used: 16 in total less 4 free, 1 buffers and
    // 5 + 1 cached leaves 5, or 31.25 percent. SatSub stops at 0 where plain unsigned subtraction
    // would wrap.
    s.MemStat.Used = SatSub(SatSub(SatSub(m->MemTotal, m->MemFree), m->Buffers), m->Cached + m->SReclaimable);
    s.MemStat.UsedPercent = Percent(s.MemStat.Used, s.MemStat.Total);
  }
  s.Series = seriesCount_;
  s.BaseSize = size;
  return s;
}

// --- engine ---

std::shared_ptr<Engine> BaseT::Db() const {
  std::lock_guard lk(dbMX_);
  return db_;
}

void BaseT::SetDb(std::shared_ptr<Engine> db, EngineLink* link) {
  std::lock_guard lk(dbMX_);
  db_ = std::move(db);
  // Engine and link change under one lock, so EngineNow cannot return a link without its engine. A
  // null engine drops the link whatever was passed.
  link_ = db_ ? link : nullptr;
}

void BaseT::ClearDb() { SetDb(nullptr, nullptr); }

BaseT::EngineRef BaseT::EngineNow() const {
  std::lock_guard lk(dbMX_);
  return EngineRef{db_, link_};
}

bool BaseT::IsOpen() const {
  EngineRef eng = EngineNow();
  return eng.link && !eng.link->IsClose();
}

// fetch_add returns the count before the addition, hence the + 1.
int64_t BaseT::ConnectionUp() { return connections_.fetch_add(1, std::memory_order_acq_rel) + 1; }

int64_t BaseT::ConnectionDown() {
  int64_t n = connections_.load(std::memory_order_acquire);
  do {
    if (n <= 0) return -1;
  } while (!connections_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
  return n - 1;
}

// --- transit values ---

Result<Value> BaseT::GetTransitValue(std::string_view key) const {
  std::lock_guard lk(propsMX_);
  if (props_.TransitValues) {
    auto it = props_.TransitValues->find(key);
    // The value is copied out under the lock, so later changes to the map do not reach the caller.
    if (it != props_.TransitValues->end()) return it->second;
  }
  return errs::IncorrectBaseTransitValueKey;
}

void BaseT::SetTransitValue(std::string_view key, Value v) {
  std::lock_guard lk(propsMX_);
  if (!props_.TransitValues) props_.TransitValues.emplace();
  props_.TransitValues->insert_or_assign(std::string(key), std::move(v));
}

void BaseT::RemoveTransitValue(std::string_view key) {
  std::lock_guard lk(propsMX_);
  if (!props_.TransitValues) return;
  // Removing the last value leaves an empty map in place; the field does not return to its absent
  // state.
  if (auto it = props_.TransitValues->find(key); it != props_.TransitValues->end())
    props_.TransitValues->erase(it);
}

}  // namespace vel::engine

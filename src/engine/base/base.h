#pragma once
// One base as the server knows it: the properties kept in its stored record
// (the document of the collection "bases", also its JSON form) and its
// run-time state (status bits, connection count, open engine, statistics,
// converter, info-block values). The registry of bases owns every BaseT.
//
// Locks of a record, in the order they may nest (registry lock first):
//   base lock    Lock()/Unlock(): held by Connect and Disconnect of the
//                registry across the engine's open and close, and by a repair
//   statusMX     the status operations; events are sent while it is held
//   hub lock     the event hub's own
// Below them, leaves taken with no other lock of the record after them: the
// properties lock (every property getter and setter, Edit), the statistics
// lock and the engine-reference lock. No engine call and no store request
// runs under a leaf, so the engine may read properties under its own locks.
// Update and SetDbSize each serialise on a lock of their own, taken before
// any other lock of the record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/config.h"
#include "common/convert.h"
#include "common/disk.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/mem_info.h"
#include "common/value.h"
#include "engine/blocks/engine_deps.h"
#include "engine/file/block_layout.h"
#include "engine/file/info_block.h"
#include "store/record.h"

namespace vel {
class EventSystemT;
namespace store {
class ProjectT;
}
}  // namespace vel

namespace vel::engine {

class Engine;
struct EngineEnv;

// Status bits of a base (bit numbers of StatusFlag).
inline constexpr int BASE_CONNECTED = 0;
inline constexpr int BASE_HAS_CONNECTION = 1;  // never set in the record
inline constexpr int BASE_CORRUPTED = 2;
inline constexpr int BASE_BUSY = 3;
// BASE_OVERFLOW (4) is declared with BaseRef.

// Session keys of the status operations. Any other key delivers to the one
// observer attached under it; -1, which no observer has, reaches nobody.
inline constexpr int64_t NO_ONE = -3;
inline constexpr int64_t ALL = -2;

inline constexpr std::string_view kDefaultFsType = "fs_mp";
// Least free space a growing size limit must leave, in bytes.
inline constexpr uint64_t kMinFreeDisk = 5 * 1024 * 1024;
// Disk figures of the statistics are re-read at most this often.
inline constexpr std::chrono::seconds kDiskScanPeriod{60};

// The default size limit of a base whose db_size is empty, the command-line
// option's own default.
inline constexpr std::string_view kDefaultSizeDB = "500gb";
// The server's setting of it (-size), which it hands to the engine as
// EngineEnv::defaultDbSize; the engine itself never reads it. Thread safe.
std::string SizeDB();
// Start-up: replaces the setting. A text that is not a valid size limit is
// refused with the error ParseSizeLimit gives and the setting is kept.
Error SetSizeDB(std::string_view text);
// The surroundings' default size limit (EngineEnv::defaultDbSize, or
// kDefaultSizeDB when empty).
std::string DefaultDbSize(const EngineEnv& env);

// A size limit in bytes from the size syntax: its parse error as it is;
// BaseIncorrectSize for a count above the signed 64-bit range.
Result<int64_t> ParseSizeLimit(std::string_view text);

// The fewest blocks a base's size limit must hold: the info block, the
// series table's and two blocks of rows, so that the oldest can be reused.
inline constexpr int64_t kMinBaseBlocks = 5;
// ParseSizeLimit for a base of dataSize rows per block (0: the default),
// and BaseIncorrectSize for a limit below kMinBaseBlocks of its blocks.
Result<int64_t> ParseBaseSizeLimit(std::string_view text, int64_t dataSize);

// The stored properties of a base, in declared order; db and JSON keys are
// the same. A plain value: copy it freely.
struct BasePropsT {
  std::string Uid;                // "uid": "s" + random digits, made when added
  std::string Name;               // "name": registry key, document key, file stem
  std::string Comment;            // "comment"
  std::string Path;               // "path": folder of the base's files
  int64_t DataSize = 0;           // "data_size": rows per block; 0 means 200
  int64_t StatusFlag = 0;         // "status": status bits
  LoopingT Looping;               // "looping": {"type", "lt"}; LifeTime not stored
  std::string DbSize;             // "db_size": size limit, size syntax
  bool UseIndexCache = false;     // "use_index_cache"
  int64_t IndexCacheSize = 0;     // "index_cache_size": entries; 0 means 10
  std::string FsType;             // "fs_type": "fs", "fs_mp" or "mem_fs"
  bool AutoAddSeries = false;     // "auto_add_series"
  bool AutoSave = false;          // "auto_save"
  std::string AutoSaveDuration;   // "auto_save_duration": duration syntax
  std::string AutoSaveInterval;   // "auto_save_interval": duration syntax
  // "transit_values": absent (null in JSON) until the first value is set.
  std::optional<ValueMap> TransitValues;

  // The store's field table (keys above, in this order).
  static std::span<const store::FieldInfo> Fields();
  bool operator==(const BasePropsT&) const = default;
};

// The JSON form: every key above in declared order, "looping" as
// {"type", "lt"}, absent transit values as null.
void WriteJson(JsonWriter& w, const BasePropsT& p);

// Decodes a stored document or a JSON object: keys matched by their stored
// names, unknown keys ignored, a missing key or null leaves the zero value.
// Integer fields take any integer kind or an integral float in range; a
// value of another kind is refused with `base record: invalid value for
// "<key>"`.
Result<BasePropsT> BasePropsFromMap(const ValueMap& m);

struct UnitStat {
  uint64_t Total = 0;       // "total", bytes
  uint64_t Free = 0;        // "free"
  uint64_t Used = 0;        // "used"
  double UsedPercent = 0;   // "usedPercent"
  bool operator==(const UnitStat&) const = default;
};

// Statistics of a base.
struct BaseStatT {
  int64_t BaseSize = 0;  // bytes of the base's own files
  int64_t Series = 0;
  UnitStat DiskStat;     // the file system holding the base's folder
  UnitStat MemStat;      // the machine's memory
  std::chrono::steady_clock::time_point diskScan{};  // not sent
  bool operator==(const BaseStatT&) const = default;
};

// {"total", "free", "used", "usedPercent"}
void WriteJson(JsonWriter& w, const UnitStat& u);
// {"BaseSize", "Series", "DiskStat", "MemStat"}
void WriteJson(JsonWriter& w, const BaseStatT& s);

// What the record asks of its open engine. The engine implements it and
// hands it over with SetDb; it must stay valid as long as the engine object.
class EngineLink {
 public:
  // The block store is closed (also before its open finished).
  virtual bool IsClose() const = 0;
  // Normal series of the series table.
  virtual int64_t SeriesLen() const = 0;
  // Sets the block store's size limit and clears its "no more disk space"
  // flag, so the block file may grow again.
  virtual void SetSizeLimit(int64_t bytes) = 0;

 protected:
  ~EngineLink() = default;
};

// Where the statistics come from; tests put fakes in.
struct StatSources {
  std::function<DiskUsage(const std::string& folder)> disk;
  std::function<Result<MemInfo>()> mem;
  std::function<std::chrono::steady_clock::time_point()> now;
};
StatSources DefaultStatSources();

// Serves the block store as its BaseRef.
class BaseT : public BaseRef {
 public:
  BaseT() : BaseT(BasePropsT{}) {}
  // A record with these properties: status bits from props.StatusFlag,
  // connection count 0, no engine, a converter of ConvOrder's byte order.
  explicit BaseT(BasePropsT props);
  BaseT(const BaseT&) = delete;
  BaseT& operator=(const BaseT&) = delete;

  // --- base lock (see the file comment) ---
  void Lock() { baseMX_.lock(); }
  void Unlock() { baseMX_.unlock(); }
  bool TryLock() { return baseMX_.try_lock(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  // --- properties (each a copy taken under the properties lock) ---
  // Every stored property; StatusFlag is the status word of this moment.
  BasePropsT Props() const;
  // Runs f on the properties under the properties lock, for callers that
  // change several at once. f must not call this record (the lock is not
  // recursive). Changes of StatusFlag are ignored: status goes through
  // SetStatus and ClearStatus.
  template <class F>
  void Edit(F&& f) {
    std::lock_guard lk(propsMX_);
    f(props_);
  }
  std::string Uid() const;
  std::string Name() const override;
  std::string Path() const override;
  int64_t DataSize() const;
  std::string DbSize() const;
  std::string FsType() const override;
  // The file stem: the cleaned Path, "/" and the name.
  std::string Stem() const override;
  bool AutoAddSeries() const;
  bool AutoSave() const;
  std::string AutoSaveDuration() const;
  std::string AutoSaveInterval() const;
  bool UseIndexCache() const;
  int64_t IndexCacheSize() const;
  LoopingT Looping() const;

  // Size limit in bytes parsed from DbSize; 0 while DbSize is empty.
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }
  void SetSize(int64_t bytes) { size_.store(bytes, std::memory_order_relaxed); }

  // --- status ---
  // Sets (or clears) the bit (a number outside 0..63 changes nothing), then,
  // under statusMX, sends the status: nothing for NO_ONE, a publish for
  // every observer for ALL, else at once to the observer of that key.
  void SetStatus(int bit, int64_t sessionKey) override;
  void ClearStatus(int bit, int64_t sessionKey);
  bool IsStatus(int bit) const;
  int64_t GetStatus() const { return status_.load(std::memory_order_acquire); }
  // Clears every bit without an event (start-up: bits live only in memory).
  void ResetStatus();
  // The base-status event (type 10) through the hub's queue, for every
  // observer; the newest status of a base replaces one still queued.
  void SendBaseStatus();
  // The same event at once to the observer of that key (none: nothing; ALL
  // and NO_ONE are no observer keys and send nothing).
  void SendBaseStatusSingle(int64_t sessionKey);
  // The hub the events go to; null: none is sent (no one observes the
  // record). Set before the record is shared.
  void SetEventHub(EventSystemT* hub) { hub_ = hub; }
  EventSystemT* EventHub() const { return hub_; }
  // The surroundings of the registry that holds the record: its hub (when
  // set), the main folder of MakePathAbsolute and the store of Update.
  // Without: paths are taken from the working folder and Update finds no
  // store. Set before the record is shared.
  void SetEnv(const EngineEnv& env);

  // --- write-back ---
  // Writes the record to its document of "bases" (key: the name) in one
  // transaction, adding keys the document lacks and replacing "looping" and
  // "transit_values" whole, so removed transit values go. Gives the record a
  // uid when it has none; a stored uid is never rewritten ("uid" is left out
  // of the write when the record had one). Errors: the store's, as they are
  // (a missing document, file errors, no store); after a failure a uid made
  // by this call is dropped again, so the next write-back stores one.
  // Write-backs of one record are serialised.
  Error Update();

  // --- setters that check their input ---
  // Duration syntax; else IncorrectNewBaseProperties joined with the parse
  // error, the setting unchanged.
  Error SetAutoSaveDuration(std::string_view text);
  Error SetAutoSaveInterval(std::string_view text);
  // Checks and sets the size limit in bytes (Size), and the open engine's
  // limit. BaseIncorrectSize for an empty text, the parse error, or
  // BaseNoFreeDiskSpace when a larger limit needs more than the free space of
  // the file system holding Path (superuser blocks counted; 0 when it cannot
  // be examined) or leaves less than 5 MiB. DbSize is not changed: callers
  // set it to the accepted text and call Update.
  Error SetDbSize(std::string_view text);

  // --- fill of empty fields at the engine's open (memory only; they reach
  // the store with the next Update) ---
  // A Path beginning with "./" or "db/" becomes the absolute, cleaned form of
  // the main folder (SetEnv) + Path; the error of making it absolute.
  Error MakePathAbsolute();
  // "" becomes "fs_mp".
  void FillFsType();
  // "" becomes the surroundings' default size (SetEnv; DefaultDbSize);
  // then DbSize is parsed into Size. The parse error (Size unchanged).
  Error FillDbSize();
  // 0 becomes kDefaultDataSize (200).
  void FillDataSize();
  // All four in the order of the engine's open.
  Error FillOpenDefaults();

  // --- statistics ---
  // Refreshes and returns the statistics. Path is made absolute first (its
  // error is the only one returned). BaseSize counts this base's own files:
  // the block file ("<stem>.db" for "fs", "<stem>.p" + part number for
  // "fs_mp", none for others) and "<stem>.dmi", ".bmi", ".srd"; another
  // base's files in the same folder never count. Series: the open engine's
  // count, else the last count, else the live records of ".srd" (read only
  // when the file exists; nothing is created). Disk figures are re-read at
  // most every 60 s, memory on every call; a failed query keeps the previous
  // figures. Every caller gets a copy of the one record the base keeps.
  Result<BaseStatT> GetInfo();
  void SetStatSources(StatSources s);

  // --- engine ---
  // The face of the open engine (shared: it lives while a caller holds
  // it), or null.
  std::shared_ptr<Engine> Db() const;
  // Set by the engine's open; link must stay valid as long as db.
  void SetDb(std::shared_ptr<Engine> db, EngineLink* link);
  void ClearDb();
  // The engine is set and its block store open.
  bool IsOpen() const;

  // --- connections (the registry changes them under the base lock) ---
  int64_t GetConnectionsCount() const { return connections_.load(std::memory_order_acquire); }
  // Adds one user; the new count.
  int64_t ConnectionUp();
  // Drops one user and gives the new count; never below 0: -1 (count left
  // at 0) for a drop without a user.
  int64_t ConnectionDown();

  // --- transit values (memory; callers store them with Update) ---
  // IncorrectBaseTransitValueKey when the key is absent.
  Result<Value> GetTransitValue(std::string_view key) const;
  void SetTransitValue(std::string_view key, Value v);
  void RemoveTransitValue(std::string_view key);

  // --- engine-owned values ---
  // Info-block values: written by the block store's open and under the
  // block-file lock, read by the engine.
  InfoFields& Info() override { return info_; }
  // Byte order of row values: 0 big-endian (every base), 1 little-endian,
  // and the converter made for it. Set before the record is shared or by the
  // engine's open under the base lock.
  int ConvOrder = 0;
  ConvertT Converter;
  // A fresh converter of ConvOrder's byte order.
  void NewConverter();

 private:
  // The engine and its link, kept alive by the copy while a call runs.
  struct EngineRef {
    std::shared_ptr<Engine> db;
    EngineLink* link = nullptr;
  };
  EngineRef EngineNow() const;
  template <class T>
  T Read(T BasePropsT::*field) const {
    std::lock_guard lk(propsMX_);
    return props_.*field;
  }
  // Sends the status as the key says; statusMX held.
  void SendLocked(int64_t sessionKey);
  Error SetDuration(std::string BasePropsT::*field, std::string_view text);

  std::mutex baseMX_;
  mutable std::mutex statusMX_;
  mutable std::mutex propsMX_;
  std::mutex updateMX_;  // serialises Update
  std::mutex sizeMX_;    // serialises SetDbSize (engine calls inside)
  mutable std::mutex statsMX_;
  mutable std::mutex dbMX_;

  InfoFields info_;
  BasePropsT props_;  // StatusFlag unused: status_ holds the bits
  std::atomic<int64_t> status_{0};
  std::atomic<int64_t> size_{0};
  std::atomic<int64_t> connections_{0};
  EventSystemT* hub_ = nullptr;
  std::string mainPath_;                // SetEnv
  std::string dbSize_{kDefaultSizeDB};  // SetEnv
  store::ProjectT* store_ = nullptr;  // SetEnv

  std::shared_ptr<Engine> db_;
  EngineLink* link_ = nullptr;

  StatSources sources_;
  std::optional<BaseStatT> stat_;  // made on first use
  bool diskScanned_ = false;
  int64_t seriesCount_ = 0;
};

}  // namespace vel::engine

#pragma once
// The server's configuration file ("config.db.json") and its process-wide
// record `Cfg`, with the main folder `MainPath` and the default file modes.
//
// Thread safety: setters serialise on the record's lock. Scalar settings are
// atomics and may be read from any thread without the lock; text settings are
// read through getters that copy under the lock; Snapshot() gives every field
// as one consistent group.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/error.h"

namespace vel {

// Retention settings, shared by the configuration, base records and series.
inline constexpr uint8_t LoopInherit = 0;
inline constexpr uint8_t LoopNone = 1;
inline constexpr uint8_t LoopDuration = 2;

struct LoopingT {
  uint8_t Type = LoopInherit;  // "type"
  std::string Lt;              // "lt": lifetime as duration text (unit d allowed)
  int64_t LifeTime = 0;        // ns, Lt parsed; not stored
  bool operator==(const LoopingT&) const = default;
};

struct WebClientApiT {
  bool Enable = false;   // "enable"
  int64_t Port = 0;      // "port"; 0 means 7779 when listening
  std::string Address;   // "address"; empty means the TCP address
  std::string Timeout;   // "timeout"; duration text, "1m" when absent
  int64_t DTimeout = 0;  // ns, Timeout parsed; not stored
};

class JsonWriter;
// The JSON forms of the configuration file, keys in declared order.
void WriteJson(JsonWriter& w, const LoopingT& l);
void WriteJson(JsonWriter& w, const WebClientApiT& a);

struct Conf {
  mode_t FileMode;
  mode_t DirMode;
};
inline constexpr Conf DefaultConfig{0644, 0755};

// A textual IPv4 or IPv6 address (no port, no name).
bool ValidIp(const std::string& ip);

// The main folder, always ending in "/"; set once at start before the configuration is loaded.
// Global for the server's loaders, options and tools; the engine gets it through its EngineEnv.
extern std::string MainPath;

// The bounds of "read_cache_size" (blocks of each base's block cache).
inline constexpr int64_t kMinReadCacheSize = 100;
inline constexpr int64_t kMaxReadCacheSize = 10000;

class CfgT {
 public:
  // Every stored field (and the parsed durations) as one group.
  struct Data {
    int64_t Port = 0;
    std::string Address;
    int64_t TryConnect = 0;
    std::string DbPath;
    int64_t CPU = 0;
    int64_t ReadCacheSize = 0;
    bool BaseAutoRepair = false;
    WebClientApiT WebClientApi;
    LoopingT Looping;
    bool HotStart = false;
  };

  CfgT() = default;
  CfgT(const CfgT&) = delete;
  CfgT& operator=(const CfgT&) = delete;

  // Reads without the lock.
  int64_t Port() const { return port_.load(std::memory_order_relaxed); }
  int64_t TryConnect() const { return tryConnect_.load(std::memory_order_relaxed); }
  int64_t CPU() const { return cpu_.load(std::memory_order_relaxed); }
  int64_t ReadCacheSize() const { return readCacheSize_.load(std::memory_order_relaxed); }
  bool BaseAutoRepair() const { return autoRepair_.load(std::memory_order_relaxed); }
  bool WebEnable() const { return webEnable_.load(std::memory_order_relaxed); }
  int64_t WebPort() const { return webPort_.load(std::memory_order_relaxed); }
  // Time-out of engine reads and other long engine operations, ns.
  int64_t DTimeout() const { return dTimeout_.load(std::memory_order_relaxed); }
  bool HotStart() const { return hotStart_.load(std::memory_order_relaxed); }

  // Copies taken under the lock.
  std::string Address() const;
  std::string DbPath() const;
  std::string WebAddress() const;
  std::string WebTimeout() const;
  LoopingT Looping() const;
  Data Snapshot() const;

  const std::string& ConfigPath() const { return configPath_; }
  const std::string& RunPath() const { return runPath_; }
  const std::string& AppPath() const { return appPath_; }

  // Setters: each holds the lock for its whole run and never writes the file.
  void SetCPU(int64_t i);
  Error SetAddress(const std::string& ip);  // IncorrectPropIpAddres
  Error SetPort(int64_t p);                 // IncorrectPropIpPort
  Error SetDbPath(const std::string& p);
  Error SetBaseAutoRepair(bool b);
  Error SetReadCacheSize(int64_t r);  // clamped to kMinReadCacheSize..kMaxReadCacheSize
  // IncorrectPropLoopingType for typ outside 0..3; IncorrectPropLoopingDuration
  // when typ is not 0 and lt does not parse.
  Error SetLooping(int64_t typ, const std::string& lt);
  // Checks and stores step by step: port, then address and enable, then the
  // time-out (duration text without days, so that every saved file loads);
  // values of the checks already passed stay stored when a later one fails.
  Error SetWebClientApi(bool enabled, int64_t p, const std::string& ip, const std::string& timeout);

  // The record's lock, for callers that change several fields at once.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Writes the record to its file (three-blank indent, declared key order):
  // a temporary file of its own in the same folder, flushed and renamed over
  // the old one, so a failure leaves the old file whole. Saves are
  // serialised: thread safe, and the last save's settings win. Takes the
  // record's lock inside (never call it holding Lock()). Failures are also
  // logged.
  Error Save();

  // The JSON text that Save writes.
  std::string Encode() const;

 private:
  friend Result<CfgT*> NewOptions(const std::string& cfg);
  Data SnapshotLocked() const;

  mutable std::mutex mu_;
  std::mutex saveMu_;  // taken before mu_
  std::atomic<int64_t> port_{0};
  std::string address_;
  std::atomic<int64_t> tryConnect_{0};
  std::string dbPath_;
  std::atomic<int64_t> cpu_{0};
  std::atomic<int64_t> readCacheSize_{0};
  std::atomic<bool> autoRepair_{false};
  std::atomic<bool> webEnable_{false};
  std::atomic<int64_t> webPort_{0};
  std::string webAddress_;
  std::string webTimeout_;
  std::atomic<int64_t> dTimeout_{0};
  LoopingT looping_;
  std::atomic<bool> hotStart_{false};
  std::string configPath_, runPath_, appPath_;
};

// The loaded configuration; set by NewOptions, never replaced in the server (tests load several), records kept.
// Global for the servers' commands, which read and change it live; the engine reads it through EngineEnv::settings.
extern CfgT* Cfg;

// Loads the file named by cfg (a name beginning "./" or ".\" is taken
// relative to MainPath) and makes it Cfg. Fails with the open error, the JSON
// decoding error (Cfg unchanged), or the web time-out's parse error (Cfg is
// already set then).
Result<CfgT*> NewOptions(const std::string& cfg);

}  // namespace vel

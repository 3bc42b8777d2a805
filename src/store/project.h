#pragma once
// The project: opens the server's configuration store once at start with the
// server's collection table and holds the handle for the process.
//
// Collections (PK, then what else differs from the defaults):
//   defaults   "id", tag "prj", JSON written indented by two blanks
//   bases      "name"        grp        "id" (grp/<base>, grp/<base>/.<group>)
//   tasks      "ID"          schedules  "Id"
//   udl        "HashLogin", MessagePack, sealed with AES-GCM under the key
//   wchecker   "start_time" (unused)

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store/options.h"
#include "store/vellum.h"

namespace vel::store {

// The user collection's sealing key: the environment setting VELMAR_UDL_KEY,
// or this default when it is unset or empty. Stores written under one key
// open only under the same key.
inline constexpr std::string_view kUdlKeyEnv = "VELMAR_UDL_KEY";
inline constexpr std::string_view kDefaultUdlKey = "cobalt meadow sparrows glide far";

struct UdlKey {
  std::string key;
  bool isDefault = false;
};

// The key from the environment. A key that is not 16, 24 or 32 bytes long
// fails with a text that gives its length only (never the key).
Result<UdlKey> UdlKeySetting();

// The server's option table with the given sealing key for "udl".
OptionsT ServerOptions(std::string udlKey);

class ProjectT {
 public:
  ProjectT() = default;
  ProjectT(const ProjectT&) = delete;
  ProjectT& operator=(const ProjectT&) = delete;

  // Opens the store at path (the main folder + "cfg/main.cfg") with the
  // server's table and the key from UdlKeySetting. Touches nothing on disk.
  // An empty path or one ending in "/" gives IncorrectBaseName; a bad key
  // setting its error. On failure DB stays empty and Opened false. Not thread
  // safe: called once during start-up.
  Error Open(std::string_view path);
  // The same with an explicit sealing key (16, 24 or 32 bytes).
  Error OpenWithKey(std::string_view path, std::string udlKey);

  // True when the store was opened with the built-in default key, so the
  // start can warn about it (without printing the key).
  bool DefaultKeyInUse() const { return defaultKey_; }

  bool Opened = false;
  std::unique_ptr<VellumT> DB;

 private:
  bool defaultKey_ = false;
};

// The process-wide project; global for the server's own collections (users, tasks, groups), the engine's is given.
extern ProjectT Prj;

}  // namespace vel::store

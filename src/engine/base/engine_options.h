#pragma once
// What an open of a base's engine is given besides the base's record
// (Quillbase::Open): the registry of bases holds these and hands them to
// every open.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace vel {
class CfgT;
class EventSystemT;
namespace store {
class ProjectT;
}
}  // namespace vel

namespace vel::engine {

class BaseT;
struct BaseInterface;
class FS;

// What the engine and the registry of bases know of the process around
// them: the server fills it at start from its own, a test gives its own,
// so neither reads a process global.
struct EngineEnv {
  // The settings as loaded at the moment of asking (auto repair, the read
  // cache, the retention series inherit, db_path, the program's folders);
  // empty, or null from it: none loaded.
  std::function<const CfgT*()> settings;
  // The main folder, ending in "/": record paths beginning "./" or "db/"
  // and the registry's own files (bases.json, bases.move) lie below it;
  // empty: the working folder.
  std::string mainPath;
  // The configuration store holding the collection "bases"; null, or one
  // not open: every store request fails as without a store.
  store::ProjectT* store = nullptr;
  // The hub of the records' status and repair events, the server's or a
  // test's; null: none is sent.
  EventSystemT* hub = nullptr;
  // The size limit of a base whose db_size is empty (the server's -size);
  // empty: kDefaultSizeDB.
  std::string defaultDbSize = {};

  const CfgT* Settings() const { return settings ? settings() : nullptr; }
};

// What Open calls on a base it cannot trust; the registry of bases holds
// them and hands them to every open (EngineOptions). Empty members: a check
// that reports ErrNotChecked, a repair that logs that it is not available.
struct BaseCheckHooks {
  // The quick check of a base whose open marker was found (CheckBase):
  // no error, the base passed; ErrNotChecked, the open goes on with a
  // warning; any other error, the base is damaged. Runs under the registry's
  // locks, on the opening thread.
  std::function<Error(BaseT&)> check;
  // Starts the full repair of a base as a task of its own (RepairBase),
  // when the configuration has baseAutoRepair; returns at once.
  std::function<void(BaseT&)> repair;
};
// Settings of an open that the record does not carry; the defaults serve
// the server.
struct EngineOptions {
  // Opens the block file (tests put a failing file system here); empty: by
  // the record's fs_type.
  std::function<Result<std::shared_ptr<FS>>(BaseInterface&)> openFs;
  // Wait between two saves of the block index by the index saver.
  std::chrono::milliseconds indexSavePeriod{std::chrono::seconds(600)};
  // Longest wait between a block write and the sync of the block file.
  std::chrono::milliseconds syncPeriod{std::chrono::seconds(1)};
  // The quick check and the repair of a base that cannot be trusted.
  BaseCheckHooks checks;
  // The settings the engine reads (auto repair, read cache, inherited
  // retention); the record brings the rest.
  EngineEnv env;
};

}  // namespace vel::engine

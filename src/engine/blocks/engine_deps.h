#pragma once
// What the block store needs from the parts of the engine above it: the
// series table, the base record with its engine, and the blob-layout
// conversions of old bases. The engine hands its own objects in through these
// interfaces; the store's logic never names the concrete types.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vel::engine {

class SeriesT;
class MapIndexBlockT;
class BlocksT;
struct InfoFields;

// Status bits of a base and the session key that announces a change to all.
inline constexpr int BASE_OVERFLOW = 4;
inline constexpr int64_t SessionAll = -2;

// The series table of one open base as the block store uses it. Called from
// the store's open and from block allocation, with the block-file lock held
// by writers; implementations guard themselves.
class SeriesSource {
 public:
  virtual ~SeriesSource() = default;
  // Loads the table of the base whose files start with stem; its error fails
  // the store's open.
  virtual Error Open(const std::string& stem, MapIndexBlockT& index) = 0;
  // The table holds a record for id (the system series' included).
  virtual bool Known(int64_t id) const = 0;
  // ClassBlob for a blob series, ClassRows for a rows series and for an id
  // the table does not know.
  virtual uint8_t ClassOf(int64_t id) const = 0;
  // The record a block index links to; nullptr when there is none.
  virtual SeriesT* Series(int64_t id) = 0;
  // Ids of the data series, the system series apart.
  virtual std::vector<int64_t> Ids() const = 0;
};

// The base record as the block store uses it. The record outlives the
// store.
class BaseRef {
 public:
  virtual ~BaseRef() = default;
  // The record's folder, name and file-system type (already defaulted by the
  // engine's open).
  virtual std::string Path() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string FsType() const = 0;
  // The file stem: the cleaned folder, "/" and the name.
  virtual std::string Stem() const = 0;
  // The info-block values of the record, filled by the store's open; the
  // store is their only writer while it is open.
  virtual InfoFields& Info() = 0;
  // Sets a status bit and announces it to the observers named by key.
  virtual void SetStatus(int bit, int64_t key) = 0;
};

// Conversions of blob values written in an older layout, run by the store's
// open; empty hooks do nothing.
struct BlobHooks {
  // A version-2 base: the system series' values.
  std::function<Error(BlocksT&)> ConvertSystemSeries;
  // A base below version 3: the values of one blob data series.
  std::function<Error(BlocksT&, int64_t id)> ConvertSeries;
};

}  // namespace vel::engine
